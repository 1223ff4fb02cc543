#pragma once

#include <memory>
#include <string_view>

#include "app/app.h"
#include "shell/desktop_shell.h"
#include "shell/embedded.h"

namespace vm {

// The single-instance gate at the head of the entry point. True when this process is the only
// launcher and should go on; false when another one runs, which has then been asked to bring its
// window forward.
bool passSingleInstanceGate(std::string_view instanceName, std::string_view windowTitle);

// Lets a later start bring `shell`'s window forward.
void answerLaterStarts(const std::shared_ptr<shell::DesktopShell>& shell);

// The shell's settings for the launcher: its window, `page`, and `app` as the bound object with
// its hooks.
shell::Options launcherShellOptions(const std::shared_ptr<App>& app,
                                    const shell::EmbeddedFiles& page);

// The launcher's entry point: gate, App, shell. Returns the process's exit status.
int runLauncher(const shell::EmbeddedFiles& page);

}  // namespace vm
