#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/launcher_trial.h"
#include "shell/desktop_shell.h"
#include "shell/embedded.h"

namespace vm {

// The single-instance gate at the head of the entry point. True when this process is the only
// launcher and should go on; false when another one runs, which has then been asked to bring its
// window forward. Within `grace` a name that is taken is tried again before giving way.
bool passSingleInstanceGate(std::string_view instanceName, std::string_view windowTitle,
                            std::chrono::milliseconds grace = std::chrono::milliseconds::zero());

// Lets a later start bring `shell`'s window forward.
void answerLaterStarts(const std::shared_ptr<shell::DesktopShell>& shell);

// The shell's settings for the launcher: its window, `page`, and `app` as the bound object with
// its hooks.
shell::Options launcherShellOptions(const std::shared_ptr<App>& app,
                                    const shell::EmbeddedFiles& page);

// The page's operations, each first recording the proof that launcher `version`, on trial, has
// shown its page and been called by it (once, at the first call of any of them).
shell::Operations provingOperations(shell::Operations operations,
                                    std::filesystem::path launcherFolder, std::string version);

// What this start makes of a launcher update on trial in `folder` (counted, or put back).
launcher_trial::AtStart checkLauncherTrial(const config::LauncherFolder& folder);

// The launcher's entry point: gate, trial, App, shell. Returns the process's exit status.
int runLauncher(const shell::EmbeddedFiles& page);

}  // namespace vm
