// A program that runs the real desktop shell around the test page (page/), for the shell's
// window tests. It passes the same single-instance gate as the launcher, under a name given on
// the command line so that tests never meet a real launcher.
//
//   shell_test_host <instance name> <data dir>
//
// Standard output: "STARTUP", "REPORT <json>" for every App.Report call of the page,
// "SHUTDOWN" and "EXIT". Standard input takes window requests, one per line: hide, show,
// minimise, unminimise, top on, top off, quit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_entry.h"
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

void followRequests(const std::shared_ptr<vm::shell::DesktopShell>& shell) {
  for (std::string line; std::getline(std::cin, line);) {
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
  if (argc != 3) {
    std::fputs("usage: shell_test_host <instance name> <data dir>\n", stderr);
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
  options.page = &vm::embedded::testPage();
  options.boundName = "App";
  options.onStartup = [](const std::shared_ptr<vm::shell::Shell>&) { say("STARTUP"); };
  options.onShutdown = [](const std::shared_ptr<vm::shell::Shell>&) { say("SHUTDOWN"); };
  options.dataDir = argv[2];
  const auto slot = std::make_shared<std::weak_ptr<vm::shell::Shell>>();
  options.operations = testOperations(slot);
  const auto shell = vm::shell::DesktopShell::Create(std::move(options));
  *slot = shell;
  vm::answerLaterStarts(shell);
  std::thread(followRequests, shell).detach();

  const Result<> ran = shell->Run();
  say(ran ? "EXIT" : "FAILED " + ran.error().text());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(ran ? 0 : 1);
}
