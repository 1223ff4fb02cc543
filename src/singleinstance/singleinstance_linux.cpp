// One launcher per user: the first launcher listens on an abstract Unix socket whose name is
// built from the mutex name and the user id. The kernel removes the name when the last
// descriptor of it closes, so it disappears with the process, crash or not. A second start finds
// the name taken and connects to ask for the window. Abstract names are not protected by file
// permissions, so both sides check the other's user id through SO_PEERCRED: another user can
// neither raise our window nor pose as our first launcher.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "singleinstance/singleinstance.h"
#include "singleinstance/singleinstance_linux.h"

namespace vm::singleinstance {
namespace {

constexpr std::string_view kRaiseRequest = "raise\n";
constexpr std::size_t kMaxRequest = kRaiseRequest.size() + 4096;
constexpr char kFound = '1';
constexpr char kNotFound = '0';
// How long the first launcher waits for a request, and a later start for the answer (which
// includes the window's owner thread getting round to it).
constexpr timeval kRequestTimeout{.tv_sec = 2, .tv_usec = 0};
constexpr timeval kAnswerTimeout{.tv_sec = 5, .tv_usec = 0};

struct State {
  std::mutex mutex;
  // The socket name of the last Check: where BringExistingToFront asks.
  std::string socketName;
  BringToFrontHandler handler;
};

// Never destroyed: the listener thread lives until the process ends.
State& state() {
  static State* const instance = new State;
  return *instance;
}

using Socket = UniqueFd;

struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

Result<Address> abstractAddress(const std::string& name) {
  Address address;
  address.addr.sun_family = AF_UNIX;
  // One leading zero byte marks the abstract namespace; the name fills the rest exactly.
  if (name.size() + 1 > sizeof address.addr.sun_path) {
    return std::unexpected(systemError("bind", "@" + name, ENAMETOOLONG));
  }
  std::memcpy(address.addr.sun_path + 1, name.data(), name.size());
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

std::optional<uid_t> peerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

void setTimeouts(int fd, const timeval& timeout) {
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the peer has finished sending; nothing when it sends too much or too slowly.
std::optional<std::string> receiveAll(int fd, std::size_t limit) {
  std::string received;
  std::array<char, 1024> buffer{};
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got == 0) return received;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    received.append(buffer.data(), static_cast<std::size_t>(got));
    if (received.size() > limit) return std::nullopt;
  }
}

std::optional<Socket> connectTo(const std::string& name) {
  auto address = abstractAddress(name);
  if (!address) return std::nullopt;
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  if (::connect(socket.get(), address->get(), address->length) != 0) return std::nullopt;
  return std::optional<Socket>(std::in_place, socket.release());
}

void answer(int connection, uid_t owner) {
  // The name is visible to every user of the machine: serve our own user only.
  if (peerUid(connection) != owner) return;
  setTimeouts(connection, kRequestTimeout);
  const auto request = receiveAll(connection, kMaxRequest);
  // A later start that only checks who holds the name sends nothing.
  if (!request || !request->starts_with(kRaiseRequest)) return;
  const std::string_view title = std::string_view(*request).substr(kRaiseRequest.size());

  BringToFrontHandler handler;
  {
    const std::lock_guard lock(state().mutex);
    handler = state().handler;
  }
  const bool found = handler && handler(title);
  (void)sendAll(connection, std::string_view(found ? &kFound : &kNotFound, 1));
}

void serve(int listener, uid_t owner) {
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;
    }
    const Socket guard(connection);
    answer(connection, owner);
  }
}

bool containsZero(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

std::string socketName(std::string_view mutexName, unsigned uid) {
  return fmt::format("{}.{}", mutexName, uid);
}

Result<bool> Check(std::string_view mutexName) {
  if (containsZero(mutexName))
    return wrapf(Error(errnoText(EINVAL)), "failed to convert mutex name");
  const uid_t uid = ::getuid();
  const std::string name = socketName(mutexName, uid);
  {
    const std::lock_guard lock(state().mutex);
    state().socketName = name;
  }

  auto address = abstractAddress(name);
  if (!address) return wrapf(address.error(), "failed to create mutex");
  Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return wrapf(systemError("socket", "", errno), "failed to create mutex");

  if (::bind(listener.get(), address->get(), address->length) == 0) {
    if (::listen(listener.get(), SOMAXCONN) != 0) {
      return wrapf(systemError("listen", "@" + name, errno), "failed to create mutex");
    }
    // The descriptor stays open, and the name taken, until the process ends.
    const int fd = listener.release();
    try {
      std::thread(serve, fd, uid).detach();
    } catch (const std::system_error&) {
      // Still the first launcher; later starts just find no window to raise.
    }
    return true;
  }
  if (errno != EADDRINUSE) {
    return wrapf(systemError("bind", "@" + name, errno), "failed to create mutex");
  }

  // Taken. A holder that answers as another user squats on our name: not a launcher of ours.
  if (const auto holder = connectTo(name)) {
    const auto holderUid = peerUid(holder->get());
    if (holderUid && *holderUid != uid) {
      return failf("failed to create mutex: name is held by another user (uid {})", *holderUid);
    }
  }
  return false;
}

Result<> BringExistingToFront(std::string_view windowTitle) {
  if (containsZero(windowTitle)) {
    return wrapf(Error(errnoText(EINVAL)), "failed to convert window title");
  }
  std::string name;
  {
    const std::lock_guard lock(state().mutex);
    name = state().socketName;
  }
  const auto notFound = [] { return fail("window not found"); };
  if (name.empty()) return notFound();
  const auto connection = connectTo(name);
  if (!connection || peerUid(connection->get()) != ::getuid()) return notFound();

  setTimeouts(connection->get(), kAnswerTimeout);
  std::string request(kRaiseRequest);
  request += windowTitle;
  if (!sendAll(connection->get(), request)) return notFound();
  (void)::shutdown(connection->get(), SHUT_WR);
  char reply = kNotFound;
  ssize_t got = 0;
  do {
    got = ::recv(connection->get(), &reply, 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got != 1 || reply != kFound) return notFound();
  return {};
}

void SetBringToFrontHandler(BringToFrontHandler handler) {
  const std::lock_guard lock(state().mutex);
  state().handler = std::move(handler);
}

}  // namespace vm::singleinstance
