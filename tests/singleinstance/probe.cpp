// A second process for the single-instance tests. Each mode prints its findings one per line:
//   second <mutex> <title>  start as a later launcher: Check, then BringExistingToFront
//   hold <mutex> [game]     start as a launcher whose window answers to any title; ends when
//                           its standard input closes. With "game" it first starts a child
//                           that outlives it, as the game outlives the launcher, and prints
//                           the child's id
//   linger                  the outliving child: sleeps for half a minute
//   squat <mutex> <uid>     as user <uid>, take the socket name that belongs to the caller's
//                           user and answer "found" to everyone; ends when standard input closes
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "singleinstance/singleinstance.h"
#include "singleinstance/singleinstance_linux.h"

extern char** environ;

namespace {

namespace si = vm::singleinstance;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void printCheck(const vm::Result<bool>& first) {
  say(first ? (*first ? "check=true" : "check=false") : "check=error:" + first.error().text());
}

void waitForStdinToClose() {
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

int second(std::string_view mutex, std::string_view title) {
  const auto first = si::Check(mutex);
  printCheck(first);
  if (first && !*first) {
    const auto brought = si::BringExistingToFront(title);
    say(brought ? "bring=ok" : "bring=" + brought.error().text());
  }
  return 0;
}

int hold(const char* self, std::string_view mutex, bool startGame) {
  si::SetBringToFrontHandler([](std::string_view) { return true; });
  printCheck(si::Check(mutex));
  if (startGame) {
    char linger[] = "linger";
    char* argv[] = {const_cast<char*>(self), linger, nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, self, nullptr, nullptr, argv, environ) != 0) return 2;
    say("child=" + std::to_string(child));
  }
  waitForStdinToClose();
  return 0;
}

int squat(std::string_view mutex, unsigned uid) {
  const std::string name = si::socketName(mutex, ::getuid());
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
      ::listen(listener, 8) != 0) {
    return 3;
  }
  say("ready");
  pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return 4;
    if (fds[0].revents != 0) return 0;
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection >= 0) {
      (void)::send(connection, "1", 1, MSG_NOSIGNAL);
      ::close(connection);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "second" && argc == 4) return second(argv[2], argv[3]);
  if (mode == "hold" && (argc == 3 || argc == 4)) {
    return hold(argv[0], argv[2], argc == 4 && std::string_view(argv[3]) == "game");
  }
  if (mode == "linger" && argc == 2) return ::sleep(30) == 0 ? 0 : 1;
  if (mode == "squat" && argc == 4)
    return squat(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
  std::fprintf(stderr, "usage: probe second|hold|squat ...\n");
  return 1;
}
