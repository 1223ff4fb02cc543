#include "updater/verify.h"

#include "base/files.h"
#include "base/paths.h"

namespace vm::updater {

Result<std::string> ComputeFileSHA256(const std::filesystem::path& path) {
  auto file = openForReading(path);
  if (!file) return wrapf(file.error(), "failed to open file");
  auto digest = sha256Of(*file, path.string());
  if (!digest) return wrapf(digest.error(), "failed to read file");
  return digest;
}

Result<> VerifyFileSHA256(const std::filesystem::path& path, std::string_view expected) {
  auto actual = ComputeFileSHA256(path);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != expected) return failf("SHA256 mismatch: expected {}, got {}", expected, *actual);
  return {};
}

Result<> VerifyManifestFiles(const std::filesystem::path& baseDir, const Manifest& manifest) {
  std::error_code ec;
  const std::filesystem::path anchored = std::filesystem::absolute(baseDir, ec);
  const std::string base = (ec ? baseDir : anchored).string();
  for (const FileEntry& entry : manifest.Files) {
    const std::string target = joinLexical(base, entry.Path);
    if (!isStrictlyWithin(base, target)) {
      return wrapf(Error(fmt::format("invalid file path: {}", entry.Path)),
                   "verification failed for {}", entry.Path);
    }
    if (isMissing(target)) return failf("file missing: {}", entry.Path);
    if (auto verified = VerifyFileSHA256(target, entry.SHA256); !verified) {
      return wrapf(verified.error(), "verification failed for {}", entry.Path);
    }
  }
  return {};
}

}  // namespace vm::updater
