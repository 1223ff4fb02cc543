/*
 * Starts the helper program that holds a working folder, learns the folder's path from its first
 * line of output, and ends it with SIGKILL so that the folder stays behind.
 */
#include "support/folder_owner.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "support/child_process.h"

namespace vm::test {

namespace {
// Making and locking a folder takes a moment; a loaded machine under a sanitizer, a few seconds.
constexpr std::chrono::seconds kOwnerStartLimit{30};
}  // namespace

// The input is a pipe because the helper ends, and removes its folder, when its input ends.
FolderOwner::FolderOwner(const std::filesystem::path& parent, std::string_view prefix)
    : owner_(std::make_unique<ChildProcess>(
          std::vector<std::string>{VM_FOLDER_OWNER_PROGRAM, parent.string(), std::string(prefix)},
          ChildOptions{.input = std::nullopt})) {
  const auto line = owner_->nextLine(kOwnerStartLimit);
  // Covers a helper that printed nothing before it ended as well as one that passed the limit.
  if (!line || line->empty()) {
    throw std::runtime_error("the folder owner made no folder in " + parent.string() + ": " +
                             owner_->errorOutput());
  }
  path_ = *line;
}

FolderOwner::~FolderOwner() {
  // Before owner_ is destroyed: that closes the input first, which would let the helper end in
  // order.
  kill();
}

void FolderOwner::kill() {
  // The check makes a second call harmless, such as the destructor's after kill().
  if (owner_ && owner_->running()) (void)owner_->stop(SIGKILL);
}

std::filesystem::path folderOfKilledOwner(const std::filesystem::path& parent,
                                          std::string_view prefix) {
  FolderOwner owner(parent, prefix);
  owner.kill();
  return owner.path();
}

}  // namespace vm::test
