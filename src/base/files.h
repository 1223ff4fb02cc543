#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vm {

// The programs' file handling: owned descriptors, whole-file reads and writes, write-then-rename
// and the digest of a file. Only files_<os>.cpp calls the system. Errors read
// "<op> <path>: <reason>" ("open /x/y: no such file or directory").

// Carried by every error of this unit whose cause is that the path does not exist.
inline const ErrorKind kNoSuchFile{"no such file"};

// Owns one open file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held, ignoring how closing went, and holds `fd` instead.
  void reset(int fd = -1) noexcept;

  // Closes now and reports how closing went: a late write error (a full disk on a network file
  // system) shows up only here. Errors read "close <path>: <reason>".
  Result<> close(std::string_view path) noexcept;

 private:
  int fd_ = -1;
};

// Whether a symbolic link at the path itself is followed or refused (never written through).
enum class Links { follow, refuse };

// The permission bits of a file made here. The process umask applies, as for any new file, and a
// file that was there already keeps its own bits; an exact mode is given whatever the umask and
// the old file said.
struct FileMode {
  // Implicit, so a plain mode reads as one: writeWholeFile(path, bytes, 0644).
  FileMode(mode_t newFileBits) noexcept : bits(newFileBits) {}
  static FileMode exactly(mode_t bits) noexcept {
    FileMode mode(bits);
    mode.exact = true;
    return mode;
  }

  mode_t bits;
  bool exact = false;
};

// What the system says about a file.
struct FileStatus {
  bool regular = false;
  bool directory = false;
  mode_t permissions = 0;  // the 0777 bits
  std::uint64_t size = 0;
  // Last modification, seconds and nanoseconds since the epoch.
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
};

// Opens an existing file for reading. Errors read "open <path>: <reason>".
Result<UniqueFd> openForReading(const std::filesystem::path& path, Links links = Links::follow);

// Creates `path` or empties the file there, for writing. Errors read "open <path>: <reason>",
// or "chmod <path>: <reason>" when an exact mode cannot be given.
Result<UniqueFd> createOrEmpty(const std::filesystem::path& path, FileMode mode,
                               Links links = Links::follow);

// Opens `path` for adding at its end, creating it when it is missing. Errors read
// "open <path>: <reason>".
Result<UniqueFd> openForAppending(const std::filesystem::path& path, FileMode mode);

// Up to `buffer.size()` bytes from where the file stands, 0 at its end; an interrupted read is
// retried. Errors read "read <path>: <reason>".
Result<std::size_t> readSome(const UniqueFd& file, std::span<char> buffer, std::string_view path);

// Up to `buffer.size()` bytes from `offset`, 0 past the end; the file's position stays where it
// was. Errors read "read <path>: <reason>".
Result<std::size_t> readSomeAt(const UniqueFd& file, std::uint64_t offset, std::span<char> buffer,
                               std::string_view path);

// Writes all `size` bytes to `fd`, retrying short writes. Errors read "write <path>: <reason>".
Result<> writeAllTo(int fd, const char* data, std::size_t size, std::string_view path);

// Errors read "stat <path>: <reason>".
Result<FileStatus> statusOf(const UniqueFd& file, std::string_view path);

// A symbolic link is followed, or with Links::refuse described itself. Errors read
// "stat <path>: <reason>" or "lstat <path>: <reason>".
Result<FileStatus> statusOf(const std::filesystem::path& path, Links links = Links::follow);

// True when the system can describe `path`: it exists and is reachable.
bool pathExists(const std::filesystem::path& path) noexcept;

// True only when the system says `path` does not exist; any other failure to look is not
// "missing", so the step that needs the file reports it.
bool isMissing(const std::filesystem::path& path) noexcept;

// Creates `path` and every missing parent, each with `mode` (the process umask applies, as for
// any mkdir); a directory that already exists is fine. Errors read "mkdir <path>: <reason>".
Result<> makeDirectories(const std::filesystem::path& path, mode_t mode);

// Renames `from` onto `to`, replacing a file that is there in one step. Errors read
// "rename <from> <to>: <reason>".
Result<> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes what was written to `file` to the disk. Errors read "sync <path>: <reason>".
Result<> flushToDisk(const UniqueFd& file, std::string_view path);

// Cuts a stream's file to its first `size` bytes (the stream's buffer written first) and moves the
// stream to the new end. Errors read "truncate <path>: <reason>".
Result<> truncateStream(std::FILE* file, std::uint64_t size, std::string_view path);

// Flushes the folder's own entries (names made, renamed or removed in it) to the disk. Failures
// are ignored: a folder that cannot be synced stays as the system keeps it.
void syncDirectory(const std::filesystem::path& dir) noexcept;

// The whole content of the file at `path`. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Creates `path` or empties it, and writes all of `bytes`. Errors read "open <path>: <reason>",
// "chmod <path>: <reason>", "write <path>: <reason>" or "close <path>: <reason>"; a partly
// written file stays behind.
Result<> writeWholeFile(const std::filesystem::path& path, std::string_view bytes, FileMode mode);

// Copies every byte of `source` into `target`, created or emptied. Errors read as for
// readWholeFile (source) and writeWholeFile (target); a partly written target stays behind.
Result<> copyWholeFile(const std::filesystem::path& source, const std::filesystem::path& target,
                       FileMode mode);

// Writes what `source` holds from where it stands to its end at where `target` stands. Errors
// read "read <sourceName>: <reason>" or "write <targetName>: <reason>".
Result<> appendRestOf(const UniqueFd& source, std::string_view sourceName, const UniqueFd& target,
                      std::string_view targetName);

// How far a replaced file is flushed before its new name counts.
enum class Durability {
  cached,  // left to the system: a power cut may still lose the new content
  onDisk,  // the bytes, then the folder's new entry, are on the disk before the call returns
};

// Puts `bytes` at `path` in one step: they are written to `partial` (same folder or volume),
// which is then renamed onto `path`, so a reader sees the old file or the whole new one. A
// failure removes `partial` and leaves `path` as it was. Errors read as for writeWholeFile
// (naming `partial`), "sync <partial>: <reason>" or "rename <partial> <path>: <reason>".
Result<> replaceWholeFile(const std::filesystem::path& path, std::string_view bytes, FileMode mode,
                          const std::filesystem::path& partial,
                          Durability durability = Durability::cached);

// SHA-256 of everything `file` holds from where it stands, as 64 lower-case hexadecimal digits.
// Errors read "read <path>: <reason>".
Result<std::string> sha256Of(const UniqueFd& file, std::string_view path);

// SHA-256 of the file at `path`, read in pieces. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> sha256OfFile(const std::filesystem::path& path);

}  // namespace vm
