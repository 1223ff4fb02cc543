/*
 * Compares a file's SHA-256 digest with the expected text; a file that can't be read returns its
 * own error, not a mismatch.
 */
#include "digest.h"

#include <string>

#include "base/files.h"

namespace vm::updater_tool {

Result<> verifySHA256(const std::filesystem::path& path, std::string_view expectedHash) {
  Result<std::string> actual = sha256OfFile(path);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != expectedHash)
    return failf("hash mismatch: expected {}, got {}", expectedHash, *actual);
  return {};
}

}  // namespace vm::updater_tool
