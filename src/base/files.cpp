/*
 * Builds whole-file operations from the single system steps, handing the first failure up
 * unchanged. The reading loops go on until readSome gives 0, since a short read does not mean the
 * end. Writers close explicitly on success to catch a late error; on an early return UniqueFd
 * closes the descriptor.
 */
#include "base/files.h"

#include <array>
#include <system_error>
#include <vector>

#include "base/sha256.h"

namespace vm {
namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;

}  // namespace

bool pathExists(const std::filesystem::path& path) noexcept {
  return statusOf(path).has_value();
}

bool isMissing(const std::filesystem::path& path) noexcept {
  const Result<FileStatus> status = statusOf(path);
  // Only the tag for a missing path counts. A path that runs through a plain file, or a folder
  // that may not be searched, gives false here and in pathExists alike.
  return !status && status.error().is(kNoSuchFile);
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  auto file = openForReading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string name = path.string();
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto got = readSome(*file, buffer, name);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return content;
    content.append(buffer.data(), *got);
  }
}

Result<> writeWholeFile(const std::filesystem::path& path, std::string_view bytes, FileMode mode) {
  auto file = createOrEmpty(path, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string name = path.string();
  if (auto written = writeAllTo(file->get(), bytes.data(), bytes.size(), name); !written) {
    return written;
  }
  return file->close(name);
}

Result<> copyWholeFile(const std::filesystem::path& source, const std::filesystem::path& target,
                       FileMode mode) {
  // The source is opened first, so a missing source does not create or empty the target.
  auto in = openForReading(source);
  if (!in) return std::unexpected(std::move(in.error()));
  auto out = createOrEmpty(target, mode);
  if (!out) return std::unexpected(std::move(out.error()));
  const std::string targetName = target.string();
  if (auto copied = appendRestOf(*in, source.string(), *out, targetName); !copied) return copied;
  return out->close(targetName);
}

// Leaves both descriptors open; the caller closes the target and learns of a late write error
// there.
Result<> appendRestOf(const UniqueFd& source, std::string_view sourceName, const UniqueFd& target,
                      std::string_view targetName) {
  std::vector<char> block(kBlockBytes);
  for (;;) {
    auto got = readSome(source, block, sourceName);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return {};
    if (auto written = writeAllTo(target.get(), block.data(), *got, targetName); !written) {
      return written;
    }
  }
}

Result<> replaceWholeFile(const std::filesystem::path& path, std::string_view bytes, FileMode mode,
                          const std::filesystem::path& partial, Durability durability) {
  auto file = createOrEmpty(partial, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string name = partial.string();
  Result<> outcome = writeAllTo(file->get(), bytes.data(), bytes.size(), name);
  // Each step runs only if the ones before it succeeded. Flushing needs the open descriptor and
  // must precede the rename, or the new name could reach the disk before the bytes it stands for.
  if (outcome && durability == Durability::onDisk) outcome = flushToDisk(*file, name);
  if (outcome) outcome = file->close(name);
  if (outcome) outcome = renameReplacing(partial, path);
  if (!outcome) {
    // A failed removal is dropped, so the caller gets the error that stopped the replacement.
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return outcome;
  }
  // The rename itself lasts only once the folder that holds the name is on the disk.
  if (durability == Durability::onDisk) {
    // A bare file name has an empty parent path, so the current folder is synced instead.
    syncDirectory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  }
  return {};
}

// Reading moves the file's position to its end, so a second call on the same descriptor would
// digest no bytes unless the caller moves back first.
Result<std::string> sha256Of(const UniqueFd& file, std::string_view path) {
  Sha256 digest;
  std::vector<char> block(kBlockBytes);
  for (;;) {
    auto got = readSome(file, block, path);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return digest.finishHex();
    digest.update(block.data(), *got);
  }
}

Result<std::string> sha256OfFile(const std::filesystem::path& path) {
  auto file = openForReading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return sha256Of(*file, path.string());
}

}  // namespace vm
