#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace vm::test {

class ChildProcess;

// Another program that owns a working folder (base/work_folder.h) in `parent`, named with
// `prefix`, until it is killed: a helper program started for it, which makes the folder and then
// waits. The destructor kills it. Throws when the helper cannot make the folder, so that a test
// never runs on without one.
class FolderOwner {
 public:
  FolderOwner(const std::filesystem::path& parent, std::string_view prefix);
  ~FolderOwner();
  FolderOwner(const FolderOwner&) = delete;
  FolderOwner& operator=(const FolderOwner&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Ends the owner with SIGKILL, as a crash or a player's kill would; its folder stays.
  void kill();

 private:
  std::unique_ptr<ChildProcess> owner_;
  std::filesystem::path path_;
};

// The folder a killed program leaves behind.
std::filesystem::path folderOfKilledOwner(const std::filesystem::path& parent,
                                          std::string_view prefix);

}  // namespace vm::test
