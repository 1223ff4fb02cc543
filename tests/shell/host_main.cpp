// A program that runs the real desktop shell around the test page (page/), for the shell's
// window tests. It passes the same single-instance gate as the launcher, under a name given on
// the command line so that tests never meet a real launcher.
//
//   shell_test_host <instance name> <data dir> [launcher-page]
//
// With "launcher-page" it shows the launcher's real page instead, with the probe of
// policy_probe/ added after the page's own script, and answers its GetStatus.
//
// Standard output: "FRONT BEFORE RUN <true|false>" (a second start's request before the window
// is open), "STARTUP", "REPORT <json>" for every App.Report call of the page, "SLEEPING <ms>" as
// each App.Sleep call begins, "SHUTDOWN", "FRONT AFTER RUN <true|false>", after an "outlive"
// request "SHELL RELEASED" or "SHELL KEPT" (whether the shell went once the page's last call
// ended), and "EXIT". Standard input takes window requests, one per line: hide, show, minimise,
// unminimise, top on, top off, quit, and "outlive <ms>": the page starts a call of that length.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/entry.h"
#include "embedded/launcherPage.h"
#include "embedded/policyProbe.h"
#include "embedded/testPage.h"
#include "shell/desktop_shell.h"

namespace {

using nlohmann::json;
using vm::Result;

std::mutex outputMutex;

void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string textAt(const json& args, std::size_t index) {
  return args.is_array() && args.size() > index && args[index].is_string()
             ? args[index].get<std::string>()
             : std::string();
}

// The shell is made from the operations, so they reach it through a slot filled in afterwards.
using ShellSlot = std::shared_ptr<std::weak_ptr<vm::shell::Shell>>;

vm::shell::Operations testOperations(const ShellSlot& slot) {
  return {
      {"Echo", [](const json& args) -> Result<json> { return args.empty() ? json() : args[0]; }},
      {"Fail", [](const json& args) -> Result<json> { return vm::fail(textAt(args, 0)); }},
      {"Report",
       [](const json& args) -> Result<json> {
         say("REPORT " + (args.empty() ? json() : args[0]).dump());
         return json();
       }},
      {"Emit",
       [slot](const json& args) -> Result<json> {
         const auto target = slot->lock();
         if (args.size() >= 2) {
           target->Emit(textAt(args, 0), args[1]);
         } else {
           target->Emit(textAt(args, 0));
         }
         return json();
       }},
      {"Sleep",
       [](const json& args) -> Result<json> {
         say(fmt::format("SLEEPING {}", args.at(0).get<int>()));
         std::this_thread::sleep_for(std::chrono::milliseconds(args.at(0).get<int>()));
         return "slept";
       }},
      {"OpenURL",
       [slot](const json& args) -> Result<json> {
         if (Result<> opened = slot->lock()->OpenURL(textAt(args, 0)); !opened) {
           return std::unexpected(opened.error());
         }
         return json();
       }},
  };
}

// The launcher's page starts from GetStatus; its other calls find no operation here and are
// rejected, which the page takes in its stride.
void addLauncherPageOperations(vm::shell::Operations& operations) {
  operations["GetStatus"] = [](const json&) -> Result<json> {
    return json{{"status", "Ready to play"}, {"progress", 0}, {"launcherVersion", "0.7.0"}};
  };
}

std::string_view text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The launcher's page with the probe's script loaded after the page's own.
const vm::shell::EmbeddedFiles& launcherPageWithProbe() {
  static const std::string index = [] {
    std::string page(text(vm::embedded::launcherPage().find("index.html")->bytes));
    page.insert(page.find("</head>"), R"(<script type="module" src="/probe.js"></script>)");
    return page;
  }();
  static const std::vector<vm::shell::EmbeddedFile> files = [] {
    std::vector<vm::shell::EmbeddedFile> list;
    for (const auto& file : vm::embedded::launcherPage().files()) {
      list.push_back(file);
      if (file.path == "index.html") list.back().bytes = std::as_bytes(std::span(index));
    }
    list.push_back(*vm::embedded::policyProbe().find("probe.js"));
    return list;
  }();
  static const vm::shell::EmbeddedFiles page(files);
  return page;
}

// Set once the page was asked for a call that outlives the window.
std::atomic<bool> outliveAsked = false;

// Holds the shell only while it acts, so that the program can tell when the shell has gone.
void followRequests(const std::weak_ptr<vm::shell::DesktopShell>& weak) {
  for (std::string line; std::getline(std::cin, line);) {
    const auto shell = weak.lock();
    if (!shell) continue;
    if (line.starts_with("outlive ")) {
      outliveAsked = true;
      shell->Emit("outlive", std::stoi(line.substr(8)));
    }
    if (line == "hide") shell->Hide();
    if (line == "show") shell->Show();
    if (line == "minimise") shell->Minimise();
    if (line == "unminimise") shell->Unminimise();
    if (line == "top on") shell->SetAlwaysOnTop(true);
    if (line == "top off") shell->SetAlwaysOnTop(false);
    if (line == "quit") shell->Quit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool launcherPage = argc == 4 && std::string_view(argv[3]) == "launcher-page";
  if (argc != 3 && !launcherPage) {
    std::fputs("usage: shell_test_host <instance name> <data dir> [launcher-page]\n", stderr);
    return 2;
  }
  if (!vm::passSingleInstanceGate(argv[1], vm::kWindowTitle)) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }

  vm::shell::Options options;
  options.title = std::string(vm::kWindowTitle);
  options.background = {.red = 13, .green = 17, .blue = 20, .alpha = 255};
  options.page = launcherPage ? &launcherPageWithProbe() : &vm::embedded::testPage();
  options.boundName = "App";
  options.onStartup = [](const std::shared_ptr<vm::shell::Shell>&) { say("STARTUP"); };
  options.onShutdown = [](const std::shared_ptr<vm::shell::Shell>&) { say("SHUTDOWN"); };
  options.dataDir = argv[2];
  const auto slot = std::make_shared<std::weak_ptr<vm::shell::Shell>>();
  options.operations = testOperations(slot);
  if (launcherPage) addLauncherPageOperations(options.operations);
  auto shell = vm::shell::DesktopShell::Create(std::move(options));
  *slot = shell;
  vm::answerLaterStarts(shell);
  std::thread(followRequests, std::weak_ptr(shell)).detach();

  say(fmt::format("FRONT BEFORE RUN {}", shell->BringToFront(vm::kWindowTitle)));
  const Result<> ran = shell->Run();
  say(fmt::format("FRONT AFTER RUN {}", shell->BringToFront(vm::kWindowTitle)));
  if (outliveAsked) {
    const std::weak_ptr<vm::shell::DesktopShell> weak = shell;
    shell.reset();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!weak.expired() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    say(weak.expired() ? "SHELL RELEASED" : "SHELL KEPT");
  }
  say(ran ? "EXIT" : "FAILED " + ran.error().text());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(ran ? 0 : 1);
}
