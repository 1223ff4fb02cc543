/*
 * Takes the launcher from process start to exit status. The single-instance gate comes first, then
 * the check of a launcher update on trial, and only then are the App and its shell built and run.
 * While a trial is on, the page's operations are wrapped so that the first call from the page
 * records the proof that this launcher works.
 */
#include "app/entry.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/launcher_trial.h"
#include "base/paths.h"
#include "launcher/process.h"
#include "logger/logger.h"
#include "singleinstance/singleinstance.h"

namespace vm {
namespace {

// How long a launcher on trial lets the one it replaced finish quitting before it gives way to
// it: the updater starts it as soon as the old executable is free, which can be a moment before
// the old process has let go of the single-instance name.
constexpr std::chrono::seconds kTrialGateGrace{5};
constexpr std::chrono::milliseconds kGateRetry{100};

// Looks only at whether the trial file exists, which is enough to choose the gate's grace before
// the trial itself is evaluated.
bool trialPending(const config::LauncherFolder& folder) {
  return folder && pathExists(*folder / product::kLauncherTrialFileName);
}

}  // namespace

bool passSingleInstanceGate(std::string_view instanceName, std::string_view windowTitle,
                            std::chrono::milliseconds grace) {
  // Two questions in one value: `first` tells whether the check worked, `*first` whether this
  // process is the only launcher. The first check is made before the deadline is looked at, so a
  // zero grace still gets one try; with 5 s and 100 ms between tries there are at most about 50
  // more. A failed check ends the loop at once.
  Result<bool> first = singleinstance::Check(instanceName);
  for (const auto deadline = std::chrono::steady_clock::now() + grace;
       first && !*first && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(kGateRetry);
    first = singleinstance::Check(instanceName);
  }
  // A check that cannot be made doesn't keep the player out: the launcher starts as if it were
  // alone.
  if (!first) {
    writeStderrLine(fmt::format("Warning: Single instance check failed: {}", first.error().text()));
    return true;
  }
  if (*first) return true;
  writeStderrLine("Another instance is already running. Bringing it to front...");
  (void)singleinstance::BringExistingToFront(windowTitle);
  return false;
}

void answerLaterStarts(const std::shared_ptr<shell::DesktopShell>& shell) {
  // The handler holds the shell weakly, so it doesn't keep a finished shell alive; once the shell
  // is gone it answers false.
  singleinstance::SetBringToFrontHandler([weak = std::weak_ptr(shell)](std::string_view title) {
    const auto target = weak.lock();
    return target != nullptr && target->BringToFront(title);
  });
}

shell::Options launcherShellOptions(const std::shared_ptr<App>& app,
                                    const shell::EmbeddedFiles& page) {
  // Only the address of `page` is kept, so the embedded files must outlive the shell. The
  // operations and both hooks each hold the App.
  return {
      .title = std::string(kWindowTitle),
      .width = 1280,
      .height = 720,
      .frameless = true,
      .resizable = false,
      .background = {.red = 13, .green = 17, .blue = 20, .alpha = 255},
      .page = &page,
      .startPage = "index.html",
      .boundName = "App",
      .operations = BoundOperations(app),
      .onStartup = [app](const std::shared_ptr<shell::Shell>& ctx) { app->startup(ctx); },
      .onShutdown = [app](const std::shared_ptr<shell::Shell>& ctx) { app->shutdown(ctx); },
      .dataDir = {},
  };
}

shell::Operations provingOperations(shell::Operations operations,
                                    std::filesystem::path launcherFolder, std::string version) {
  // Shared because every wrapped operation gets its own copy of `prove`, and all copies must use
  // the same flag.
  auto proof = std::make_shared<std::once_flag>();
  const auto prove = [proof, launcherFolder = std::move(launcherFolder),
                      version = std::move(version)] {
    // Operations can overlap on several threads: one records the proof while the others wait here.
    // A failed write returns normally, so it counts as done and isn't tried again in this run; the
    // page's call goes ahead either way.
    std::call_once(*proof, [&] {
      if (Result<> proved = launcher_trial::recordProof(launcherFolder, version); !proved) {
        writeStderrLine(fmt::format("Warning: Could not record that launcher {} started: {}",
                                    version, proved.error().text()));
        return;
      }
      logger::Info("Launcher {} started and its page called in", version);
    });
  };
  for (auto& [name, operation] : operations) {
    operation = [prove, inner = std::move(operation)](const nlohmann::json& args) {
      prove();
      return inner(args);
    };
  }
  return operations;
}

launcher_trial::AtStart checkLauncherTrial(const config::LauncherFolder& folder) {
  if (!folder) return {};
  const Result<std::filesystem::path> ownExe = executablePath();
  if (!ownExe) return {};
  return launcher_trial::checkAtStart(*folder, *ownExe);
}

int runLauncher(const shell::EmbeddedFiles& page) {
  const config::LauncherFolder folder = config::runningLauncherFolder();
  // Read before the gate, while the trial is evaluated only after it: a start that gives way to a
  // running launcher must not count against the release on trial.
  const auto grace = trialPending(folder) ? std::chrono::milliseconds(kTrialGateGrace)
                                          : std::chrono::milliseconds::zero();
  if (!passSingleInstanceGate(kInstanceName, kWindowTitle, grace)) return 0;

  // Before the window: a release that has had its starts without proof gives way to the launcher
  // it replaced, which runs in this process's place.
  const launcher_trial::AtStart trial = checkLauncherTrial(folder);
  if (trial.verdict == launcher_trial::StartVerdict::rolledBack) {
    writeStderrLine(fmt::format("Launcher update failed: {}; starting launcher {} again",
                                trial.reason, trial.version));
    // On success the process is replaced and nothing below runs, so the error is read without a
    // test.
    const Result<> replaced =
        launcher::replaceProcess((*folder / product::kLauncherExeName).string());
    writeStderrLine(replaced.error().text());
    return 1;
  }

  const std::shared_ptr<App> app = NewApp(folder);
  shell::Options options = launcherShellOptions(app, page);
  // Must happen before Create, which takes the options over.
  if (trial.verdict == launcher_trial::StartVerdict::onTrial) {
    options.operations = provingOperations(std::move(options.operations), *folder, trial.version);
  }
  const auto shell = shell::DesktopShell::Create(std::move(options));
  // Set before Run, which returns only when the launcher is done.
  answerLaterStarts(shell);
  if (Result<> ran = shell->Run(); !ran) {
    writeStderrLine(ran.error().text());
    return 1;
  }
  return 0;
}

}  // namespace vm
