#include "base/zip.h"

#include <zip.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/inflate.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/transport.h"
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

// libzip words its errors as sentences; ours begin in lower case.
Error zipError(std::string text) {
  return Error(lowerFirst(std::move(text)));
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
    // The file type field of a Unix st_mode, as the archive records it.
    constexpr mode_t kUnixTypeBits = 0170000;
    constexpr mode_t kUnixDirectory = 0040000;
    const auto unixMode = static_cast<mode_t>(attributes >> 16);
    mode.directory = (unixMode & kUnixTypeBits) == kUnixDirectory;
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

// What the archive's directory says of one entry, once the archive has passed the checks that
// come before anything is written.
struct EntryRecord {
  std::uint64_t declaredSize = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t dataOffset = 0;  // first byte of the compressed data
  bool plain = false;            // stored or deflated, not encrypted: read without libzip
  bool deflated = false;
  std::optional<std::uint32_t> crc;
};

// Every entry's record, in archive order, once the archive has passed the checks that come
// before anything is written: libzip and our own reading of the directory agree, no two entries
// share bytes, and the files fit within `limits`.
Result<std::vector<EntryRecord>> readRecords(zip_t* archive, const fs::path& archivePath,
                                             const Limits& limits) {
  // Our reading and libzip's must describe the same entries, or the checks would guard others.
  const auto readsTwoWays = [] {
    return fail("failed to open zip: damaged archive: its directory reads two ways");
  };
  auto spans = readEntrySpans(archivePath);
  if (!spans) return wrapf(spans.error(), "failed to open zip");
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || spans->size() != static_cast<std::uint64_t>(count)) return readsTwoWays();
  std::vector<EntryRecord> records;
  records.reserve(spans->size());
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
    EntryRecord record;
    record.declaredSize = stat.size;
    record.compressedSize = stat.comp_size;
    record.dataOffset = (*spans)[i].end - (*spans)[i].compressedSize;
    const bool known = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 &&
                       (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                       stat.encryption_method == ZIP_EM_NONE;
    record.deflated = known && stat.comp_method == ZIP_CM_DEFLATE;
    record.plain = record.deflated || (known && stat.comp_method == ZIP_CM_STORE);
    if ((stat.valid & ZIP_STAT_CRC) != 0) record.crc = stat.crc;
    records.push_back(record);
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
  return records;
}

// One entry as the extraction will write it.
struct PlannedEntry {
  zip_uint64_t index = 0;
  std::string name;
  std::string target;  // below the destination
  EntryMode mode;
  EntryRecord record;
  bool lastWriter = true;  // no later entry writes the same path
};

// A failure that belongs to one entry, so that the earliest in archive order can be reported.
struct EntryFailure {
  zip_uint64_t index = 0;
  Error error;
};

// The entries in archive order up to the first whose name cannot be used; that one's failure
// comes back beside them.
struct Plan {
  std::vector<PlannedEntry> entries;
  std::optional<EntryFailure> failure;
};

Plan planEntries(zip_t* archive, const std::vector<EntryRecord>& records, const fs::path& base) {
  Plan plan;
  plan.entries.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    const std::string name = rawName != nullptr ? rawName : "";
    if (rawName == nullptr) {
      plan.failure = EntryFailure{index, Error::wrap(fmt::format("failed to extract {}", name),
                                                     zipError(zip_strerror(archive)))};
      break;
    }
    std::string target = joinLexical(base.string(), name);
    if (!isStrictlyWithin(base.string(), target)) {
      plan.failure =
          EntryFailure{index, Error::wrap(fmt::format("failed to extract {}", name),
                                          Error(fmt::format("invalid file path: {}", name)))};
      break;
    }
    plan.entries.push_back(PlannedEntry{index, name, std::move(target),
                                        entryMode(archive, index, name), records[i], true});
  }
  return plan;
}

// True when unpacking the entries out of order could end otherwise than in order: one entry's
// path is another's, or lies below a file that another entry writes. Marks the last writer of
// every path.
bool entriesDependOnEachOther(std::vector<PlannedEntry>& entries, const fs::path& base) {
  std::unordered_map<std::string_view, std::size_t> files;
  std::unordered_set<std::string_view> directories;
  bool dependent = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PlannedEntry& entry = entries[i];
    if (entry.mode.directory) {
      directories.insert(entry.target);
      continue;
    }
    const auto [at, fresh] = files.try_emplace(entry.target, i);
    if (!fresh) {
      entries[at->second].lastWriter = false;
      at->second = i;
      dependent = true;
    }
  }
  const std::string_view root = base.native();
  for (const PlannedEntry& entry : entries) {
    if (!entry.mode.directory) {
      if (directories.contains(entry.target)) dependent = true;
    }
    // Every folder above the entry, up to the destination.
    std::string_view path = entry.target;
    for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > root.size();
         slash = path.rfind('/')) {
      path = path.substr(0, slash);
      if (files.contains(path)) return true;
    }
  }
  return dependent;
}

constexpr std::size_t kBufferBytes = 256 * 1024;
constexpr std::size_t kWindowBytes = 1024 * 1024;
constexpr std::size_t kSmallReadBytes = 64 * 1024;

// The buffers and decoder of one worker, made on first use.
struct WorkerState {
  std::vector<char> in;
  std::vector<char> out;
  std::unique_ptr<Inflater> inflater;
  // A stretch of the archive read ahead: small entries lie many to a window, so an archive of
  // tens of thousands of small files is read in a few hundred calls rather than one per entry.
  std::vector<char> window;
  std::uint64_t windowOffset = 0;
  std::size_t windowLength = 0;

  void prepare() {
    if (!inflater) {
      in.resize(kBufferBytes);
      out.resize(kBufferBytes);
      inflater = std::make_unique<Inflater>();
    }
    inflater->restart();
  }
};

// Unpacks the entries of one archive.
class Unpacker {
 public:
  Unpacker(zip_t* archive, const UniqueFd& file, std::string archiveName, const Options& options)
      : archive_(archive), file_(file), archiveName_(std::move(archiveName)), options_(options) {}

  // The directories every entry needs, in archive order (as unpacking in order would make them,
  // with the same modes); a failure names its entry.
  std::optional<EntryFailure> makeDirectoriesInOrder(const std::vector<PlannedEntry>& entries);

  // One file entry's bytes into its file, digested as they are written and told to
  // `options.fileWritten`; `closed` is set once the file is whole and closed, so a failure after
  // it is the hook's. Failures come back in their own words, a failure of the hook as it is.
  Result<> writeFile(const PlannedEntry& entry, WorkerState& state, const Halt& halt, char& closed);

  // The whole entry as unpacking in order does it: its directories, then its bytes.
  Result<> unpackInOrder(const PlannedEntry& entry, WorkerState& state, char& closed);

 private:
  struct FileSink {
    const PlannedEntry& entry;
    UniqueFd file;
    Sha256 digest;
    std::uint32_t crc = 0;
    std::uint64_t written = 0;

    Result<> take(const char* data, std::size_t size) {
      if (size > entry.record.declaredSize - written) {
        return failf("data runs past the declared size of {} bytes", entry.record.declaredSize);
      }
      if (auto wrote = writeAllTo(file.get(), data, size, entry.target); !wrote) return wrote;
      digest.update(data, size);
      crc = crc32Update(crc, data, size);
      written += size;
      return {};
    }
  };

  Result<> copyStored(FileSink& sink, WorkerState& state, const Halt& halt);
  Result<> inflate(FileSink& sink, WorkerState& state, const Halt& halt);
  Result<> readThroughLibzip(FileSink& sink, zip_file_t* entry);
  Result<std::size_t> readCompressed(WorkerState& state, std::uint64_t offset,
                                     std::span<char> buffer);

  // Fails once the caller has cancelled the unpacking.
  Result<> goOn() const {
    if (options_.cancelled && options_.cancelled())
      return fail(http::kCancelled, "unpacking cancelled");
    return {};
  }

  zip_t* archive_;
  const UniqueFd& file_;
  std::string archiveName_;
  const Options& options_;
  std::mutex libzip_;  // libzip's archive handle serves one reader at a time
};

std::optional<EntryFailure> Unpacker::makeDirectoriesInOrder(
    const std::vector<PlannedEntry>& entries) {
  std::unordered_set<std::string> made;
  for (const PlannedEntry& entry : entries) {
    const bool directory = entry.mode.directory;
    std::string path = directory ? entry.target : fs::path(entry.target).parent_path().string();
    if (!directory && made.contains(path)) continue;
    if (auto done = makeDirectories(path, directory ? entry.mode.permissions : kImplicitDirMode);
        !done) {
      return EntryFailure{entry.index, Error::wrap(fmt::format("failed to extract {}", entry.name),
                                                   std::move(done.error()))};
    }
    if (!directory) made.insert(std::move(path));
  }
  return std::nullopt;
}

Result<std::size_t> Unpacker::readCompressed(WorkerState& state, std::uint64_t offset,
                                             std::span<char> buffer) {
  const bool inWindow = offset >= state.windowOffset &&
                        offset + buffer.size() <= state.windowOffset + state.windowLength;
  if (!inWindow && buffer.size() <= kSmallReadBytes) {
    state.window.resize(kWindowBytes);
    auto got = readSomeAt(file_, offset, state.window, archiveName_);
    if (!got) return std::unexpected(std::move(got.error()));
    state.windowOffset = offset;
    state.windowLength = *got;
  }
  if (offset >= state.windowOffset && offset < state.windowOffset + state.windowLength) {
    const auto at = static_cast<std::size_t>(offset - state.windowOffset);
    const std::size_t size = std::min(buffer.size(), state.windowLength - at);
    std::copy_n(state.window.begin() + static_cast<std::ptrdiff_t>(at), size, buffer.begin());
    return size;
  }
  auto got = readSomeAt(file_, offset, buffer, archiveName_);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got == 0) return fail("the archive ends inside the entry's data");
  return got;
}

Result<> Unpacker::copyStored(FileSink& sink, WorkerState& state, const Halt& halt) {
  std::uint64_t offset = sink.entry.record.dataOffset;
  std::uint64_t left = sink.entry.record.compressedSize;
  while (left > 0) {
    if (halt.requested()) return fail("halted");
    if (auto going = goOn(); !going) return going;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferBytes));
    auto got = readCompressed(state, offset, std::span(state.in).first(want));
    if (!got) return std::unexpected(std::move(got.error()));
    if (auto taken = sink.take(state.in.data(), *got); !taken) return taken;
    offset += *got;
    left -= *got;
  }
  return {};
}

Result<> Unpacker::inflate(FileSink& sink, WorkerState& state, const Halt& halt) {
  std::uint64_t offset = sink.entry.record.dataOffset;
  std::uint64_t left = sink.entry.record.compressedSize;
  std::size_t have = 0;
  std::size_t used = 0;
  for (;;) {
    if (halt.requested()) return fail("halted");
    if (auto going = goOn(); !going) return going;
    if (used == have && left > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, state.in.size()));
      auto got = readCompressed(state, offset, std::span(state.in).first(want));
      if (!got) return std::unexpected(std::move(got.error()));
      offset += *got;
      left -= *got;
      have = *got;
      used = 0;
    }
    auto step = state.inflater->step(std::span(state.in).subspan(used, have - used), state.out);
    if (!step) return std::unexpected(std::move(step.error()));
    used += step->consumed;
    if (auto taken = sink.take(state.out.data(), step->produced); !taken) return taken;
    if (step->finished) return {};
    if (step->consumed == 0 && step->produced == 0 && used == have && left == 0) {
      return fail("the entry's compressed data ends early");
    }
  }
}

Result<> Unpacker::readThroughLibzip(FileSink& sink, zip_file_t* entry) {
  std::array<char, kCopyBlock> block{};
  for (;;) {
    if (auto going = goOn(); !going) return going;
    const zip_int64_t got = zip_fread(entry, block.data(), block.size());
    if (got < 0) return std::unexpected(zipError(zip_file_strerror(entry)));
    if (got == 0) return {};
    if (auto taken = sink.take(block.data(), static_cast<std::size_t>(got)); !taken) return taken;
  }
}

Result<> Unpacker::writeFile(const PlannedEntry& entry, WorkerState& state, const Halt& halt,
                             char& closed) {
  std::optional<std::unique_lock<std::mutex>> libzipTurn;
  std::unique_ptr<zip_file_t, EntryCloser> viaLibzip;
  if (!entry.record.plain) {
    // Other methods and encryption are libzip's to handle (or to refuse).
    libzipTurn.emplace(libzip_);
    viaLibzip.reset(zip_fopen_index(archive_, entry.index, 0));
    if (!viaLibzip) return std::unexpected(zipError(zip_strerror(archive_)));
  }
  // O_NOFOLLOW: a link that something else left at the target is never written through.
  auto file = createOrEmpty(entry.target, entry.mode.permissions, Links::refuse);
  if (!file) return std::unexpected(std::move(file.error()));
  FileSink sink{entry, std::move(*file), Sha256(), 0, 0};

  Result<> copied;
  if (viaLibzip) {
    copied = readThroughLibzip(sink, viaLibzip.get());
  } else {
    state.prepare();
    copied = entry.record.deflated ? inflate(sink, state, halt) : copyStored(sink, state, halt);
    if (copied && sink.written != entry.record.declaredSize) {
      copied = failf("data ends before the declared size of {} bytes", entry.record.declaredSize);
    }
    if (copied && entry.record.crc && sink.crc != *entry.record.crc) {
      copied = fail("data does not match the entry's CRC-32");
    }
  }
  if (!copied) return copied;
  if (auto whole = sink.file.close(entry.target); !whole) return whole;
  closed = 1;
  if (entry.lastWriter && options_.fileWritten) {
    if (auto accepted = options_.fileWritten(entry.target, sink.digest.finishHex()); !accepted) {
      return std::unexpected(Error(std::move(accepted.error())));
    }
  }
  return {};
}

Result<> Unpacker::unpackInOrder(const PlannedEntry& entry, WorkerState& state, char& closed) {
  if (entry.mode.directory) return makeDirectories(entry.target, entry.mode.permissions);
  if (auto made = makeDirectories(fs::path(entry.target).parent_path(), kImplicitDirMode); !made) {
    return made;
  }
  const std::atomic<std::size_t> never{std::numeric_limits<std::size_t>::max()};
  return writeFile(entry, state, Halt(never, 0), closed);
}

// A failure of `options.fileWritten` stays as it is; every other names its entry.
Error entryError(const PlannedEntry& entry, Error error, bool fromHook) {
  if (fromHook) return error;
  return Error::wrap(fmt::format("failed to extract {}", entry.name), std::move(error));
}

}  // namespace

Result<> extractAll(const fs::path& archivePath, const fs::path& destination,
                    const Limits& limits) {
  Options options;
  options.limits = limits;
  return extract(archivePath, destination, options);
}

Result<> extract(const fs::path& archivePath, const fs::path& destination, const Options& options) {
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

  auto records = readRecords(archive.get(), archivePath, options.limits);
  if (!records) return std::unexpected(records.error());
  auto file = openForReading(archivePath);
  if (!file) return wrapf(std::move(file.error()), "failed to open zip");

  Plan plan = planEntries(archive.get(), *records, base);
  Unpacker unpacker(archive.get(), *file, archivePath.string(), options);
  // Which files are whole and closed: only a failure after that comes from the hook. (Not a
  // vector<bool>, whose elements workers could not set side by side.)
  std::vector<char> closed(plan.entries.size(), 0);
  const bool inOrder = entriesDependOnEachOther(plan.entries, base);
  const auto fromHook = [&](std::size_t i) { return closed[i] != 0; };

  std::optional<Error> failure;
  if (inOrder) {
    WorkerState state;
    for (std::size_t i = 0; i < plan.entries.size() && !failure; ++i) {
      const PlannedEntry& entry = plan.entries[i];
      auto outcome = unpacker.unpackInOrder(entry, state, closed[i]);
      if (!outcome) failure = entryError(entry, std::move(outcome.error()), fromHook(i));
    }
  } else {
    if (auto early = unpacker.makeDirectoriesInOrder(plan.entries)) {
      // What came before that entry is unpacked as it would have been in order.
      if (!plan.failure || early->index < plan.failure->index) plan.failure = std::move(early);
      std::erase_if(plan.entries,
                    [&](const PlannedEntry& entry) { return entry.index >= plan.failure->index; });
    }
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
      if (!plan.entries[i].mode.directory) files.push_back(i);
    }
    const unsigned workers = options.workers != 0 ? options.workers : defaultWorkerCount();
    std::vector<WorkerState> states(workers);
    auto outcome = forEachInOrder(
        files.size(), workers,
        [&](unsigned worker, std::size_t piece, const Halt& halt) -> Result<> {
          const std::size_t i = files[piece];
          const PlannedEntry& entry = plan.entries[i];
          auto written = unpacker.writeFile(entry, states[worker], halt, closed[i]);
          if (!written) {
            return std::unexpected(entryError(entry, std::move(written.error()), fromHook(i)));
          }
          return {};
        });
    if (!outcome) failure = std::move(outcome.error());
  }
  if (!failure && plan.failure) failure = std::move(plan.failure->error);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace vm::zip
