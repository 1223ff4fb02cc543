/*
 * These helpers make content, put it on disk and turn what is there back into values a test can
 * compare. snapshotTree() reads through readFile(), so an unreadable file appears with empty
 * contents and not as an error. TmpDirOverride changes the environment of the whole process, so
 * nested ones must end in reverse order of creation.
 */
#include "support/test_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/files.h"

namespace vm::test {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string readFile(const std::filesystem::path& path) {
  auto bytes = readWholeFile(path);
  return bytes ? std::move(*bytes) : std::string{};
}

void writeFile(const std::filesystem::path& path, std::string_view bytes,
               std::optional<std::filesystem::perms> mode) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // out before a mode that may forbid writing is applied.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (mode) std::filesystem::permissions(path, *mode);
}

std::map<std::string, std::string> snapshotTree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), dir).string()] = readFile(entry.path());
    }
  }
  return files;
}

std::vector<std::string> entryNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code, a missing directory ends the loop instead of throwing.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

TmpDirOverride::TmpDirOverride(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Copied before setenv(), which may invalidate the pointer; stays empty when TMPDIR was unset,
  // so the destructor knows to unset it.
  if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
  ::setenv("TMPDIR", dir.c_str(), 1);
}

TmpDirOverride::~TmpDirOverride() {
  if (previous_) {
    ::setenv("TMPDIR", previous_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::string bytes(size, '\0');
  // The last word is cut to fit: 13 bytes take 8, then 5.
  for (std::size_t i = 0; i < size; i += sizeof(std::uint64_t)) {
    const std::uint64_t word = engine();
    std::memcpy(bytes.data() + i, &word, std::min(sizeof word, size - i));
  }
  return bytes;
}

}  // namespace vm::test
