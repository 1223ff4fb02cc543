#include "base/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/zip_directory.h"

namespace vm::zip {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBlock = 64 * 1024;
constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kImplicitDirMode = 0755;

// Creator systems whose external attributes carry a Unix st_mode in their upper half.
constexpr zip_uint8_t kOpsysOsx = 19;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// libzip words its errors as sentences; ours begin in lower case.
Error zipError(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text));
}

struct EntryMode {
  bool directory = false;
  mode_t permissions = 0;
};

// Only the permission bits of the recorded mode are used: never setuid, setgid or sticky, and
// an entry recorded as a symlink, device, FIFO or socket is written as a plain file.
EntryMode entryMode(zip_t* archive, zip_uint64_t index, std::string_view name) {
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes);
  EntryMode mode;
  if (opsys == ZIP_OPSYS_UNIX || opsys == kOpsysOsx) {
    const auto unixMode = static_cast<mode_t>(attributes >> 16);
    mode.directory = S_ISDIR(unixMode);
    mode.permissions = unixMode & kPermissionBits;
  } else {
    constexpr zip_uint32_t kDosReadOnly = 0x01;
    constexpr zip_uint32_t kDosDirectory = 0x10;
    mode.directory = (attributes & kDosDirectory) != 0;
    mode.permissions = mode.directory ? 0777 : 0666;
    if ((attributes & kDosReadOnly) != 0) mode.permissions &= ~static_cast<mode_t>(0222);
  }
  if (name.ends_with('/')) mode.directory = true;
  return mode;
}

// The size each entry's directory record declares, in archive order, once the archive has
// passed the checks that come before anything is written: libzip and our own reading of the
// directory agree, no two entries share bytes, and the files fit within `limits`.
Result<std::vector<std::uint64_t>> declaredSizes(zip_t* archive, const fs::path& archivePath,
                                                 const Limits& limits) {
  // Our reading and libzip's must describe the same entries, or the checks would guard others.
  const auto readsTwoWays = [] {
    return fail("failed to open zip: damaged archive: its directory reads two ways");
  };
  auto spans = readEntrySpans(archivePath);
  if (!spans) return wrapf(spans.error(), "failed to open zip");
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || spans->size() != static_cast<std::uint64_t>(count)) return readsTwoWays();
  std::vector<std::uint64_t> sizes;
  sizes.reserve(spans->size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < spans->size(); ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &stat) != 0) {
      return wrapf(zipError(zip_strerror(archive)), "failed to open zip");
    }
    if ((stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0 ||
        stat.comp_size != (*spans)[i].compressedSize) {
      return readsTwoWays();
    }
    sizes.push_back(stat.size);
    const bool directory = entryMode(archive, i, stat.name != nullptr ? stat.name : "").directory;
    if (!directory) {
      total = stat.size > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + stat.size;
    }
  }
  if (auto apart = checkNoOverlap(*spans); !apart) return wrapf(apart.error(), "archive refused");
  if (limits.totalBytes && total > *limits.totalBytes) {
    return failf("archive refused: its files declare {} bytes in all, more than the {} allowed",
                 total, *limits.totalBytes);
  }
  return sizes;
}

// One entry below `destination`, never more than its `declaredSize` bytes. Failures of the file
// system or the archive reader come back in their own words; the caller names the entry.
Result<> extractFile(zip_t* archive, zip_uint64_t index, std::string_view name,
                     std::uint64_t declaredSize, const fs::path& destination) {
  const std::string target = joinLexical(destination.string(), name);
  if (!isStrictlyWithin(destination.string(), target)) {
    return failf("invalid file path: {}", name);
  }

  const EntryMode mode = entryMode(archive, index, name);
  if (mode.directory) return makeDirectories(target, mode.permissions);

  if (auto made = makeDirectories(fs::path(target).parent_path(), kImplicitDirMode); !made) {
    return made;
  }
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(zipError(zip_strerror(archive)));

  // O_NOFOLLOW: a link that something else left at the target is never written through.
  const int fd =
      ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode.permissions);
  if (fd < 0) return std::unexpected(systemError("open", target, errno));
  const FdCloser closeTarget{fd};

  std::array<char, kCopyBlock> block{};
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(entry.get(), block.data(), block.size());
    if (got < 0) return std::unexpected(zipError(zip_file_strerror(entry.get())));
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > declaredSize - written) {
      return failf("data runs past the declared size of {} bytes", declaredSize);
    }
    if (auto wrote = writeAllTo(fd, block.data(), static_cast<std::size_t>(got), target); !wrote) {
      return wrote;
    }
    written += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

Result<> extractAll(const fs::path& archivePath, const fs::path& destination,
                    const Limits& limits) {
  int code = 0;
  Archive archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error cause = zipError(zip_error_strerror(&error));
    zip_error_fini(&error);
    return wrapf(std::move(cause), "failed to open zip");
  }

  // A relative destination is anchored first, so the guard compares like with like.
  std::error_code ec;
  const fs::path anchored = fs::absolute(destination, ec);
  const fs::path& base = ec ? destination : anchored;

  auto sizes = declaredSizes(archive.get(), archivePath, limits);
  if (!sizes) return std::unexpected(sizes.error());

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    const std::string name = rawName != nullptr ? rawName : "";
    if (rawName == nullptr) {
      return wrapf(zipError(zip_strerror(archive.get())), "failed to extract {}", name);
    }
    if (auto extracted = extractFile(archive.get(), index, name, (*sizes)[index], base);
        !extracted) {
      return wrapf(extracted.error(), "failed to extract {}", name);
    }
  }
  return {};
}

}  // namespace vm::zip
