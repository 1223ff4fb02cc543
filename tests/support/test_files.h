#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::test {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
// `size` bytes that no compressor shrinks, the same for the same seed.
std::string randomBytes(std::size_t size, unsigned seed = 7);

// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Creates or empties `path` (and its missing parents) and writes `bytes` to it; gives it `mode`
// when one is given.
void writeFile(const std::filesystem::path& path, std::string_view bytes,
               std::optional<std::filesystem::perms> mode = std::nullopt);

// Every regular file below `dir` with its contents, keyed by relative path; empty when `dir` does
// not exist.
std::map<std::string, std::string> snapshotTree(const std::filesystem::path& dir);

// The names of the entries of `dir`, in no particular order; empty when it does not exist.
std::vector<std::string> entryNames(const std::filesystem::path& dir);

// Points TMPDIR at `dir` (created here) for the life of this object, then restores it, so that a
// test sees every temporary directory an operation leaves behind.
class TmpDirOverride {
 public:
  explicit TmpDirOverride(const std::filesystem::path& dir);
  ~TmpDirOverride();
  TmpDirOverride(const TmpDirOverride&) = delete;
  TmpDirOverride& operator=(const TmpDirOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace vm::test
