#include "app/entry.h"

#include <fmt/format.h>

#include "singleinstance/singleinstance.h"

namespace vm {

bool passSingleInstanceGate(std::string_view instanceName, std::string_view windowTitle) {
  Result<bool> first = singleinstance::Check(instanceName);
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
  singleinstance::SetBringToFrontHandler([weak = std::weak_ptr(shell)](std::string_view title) {
    const auto target = weak.lock();
    return target != nullptr && target->BringToFront(title);
  });
}

shell::Options launcherShellOptions(const std::shared_ptr<App>& app,
                                    const shell::EmbeddedFiles& page) {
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

int runLauncher(const shell::EmbeddedFiles& page) {
  if (!passSingleInstanceGate(kInstanceName, kWindowTitle)) return 0;

  const std::shared_ptr<App> app = NewApp();
  const auto shell = shell::DesktopShell::Create(launcherShellOptions(app, page));
  answerLaterStarts(shell);
  if (Result<> ran = shell->Run(); !ran) {
    writeStderrLine(ran.error().text());
    return 1;
  }
  return 0;
}

}  // namespace vm
