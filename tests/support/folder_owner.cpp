#include "support/folder_owner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "base/work_folder.h"

namespace vm::test {

FolderOwner::FolderOwner(const std::filesystem::path& parent, std::string_view prefix) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    auto folder = WorkFolder::create(parent, prefix);
    const std::string path = folder ? folder->path().string() : "";
    (void)!::write(fds[1], path.data(), path.size());
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char buffer[4096];
  const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  path_ = std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

FolderOwner::~FolderOwner() {
  kill();
}

void FolderOwner::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::filesystem::path folderOfKilledOwner(const std::filesystem::path& parent,
                                          std::string_view prefix) {
  FolderOwner owner(parent, prefix);
  owner.kill();
  return owner.path();
}

}  // namespace vm::test
