// Serves arbitrary bytes as a package on a web host to the partial update's reading by parts: its
// central directory read from the package's end, the stretches that hold the entries, and the
// small archive made of those stretches with a directory of its own. The input is the package;
// the host stand-in below answers every range request from it, as a host that honours ranges
// does. Every package must end in a refusal or in these promises kept:
// - every record keeps its local header offset where it says (offsetField, offsetWidth), since
//   that is where the offset is rewritten;
// - the stretches are in order, apart, before the directory, and each holds the local header
//   and data of the entries it names;
// - the archive made of them has a directory that the same reader reads back, naming the same
//   entries, each pointing at its own local header as the package held it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/zip_directory.h"
#include "logger/logger.h"
#include "updater/download.h"
#include "updater/range_fetch.h"

namespace {

namespace fs = std::filesystem;

std::string_view package;  // the input: the host's whole file

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "reading by parts broke its promise: %s\n", what);
    __builtin_trap();
  }
}

std::uint64_t little(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

class Bytes final : public vm::zip::ArchiveBytes {
 public:
  explicit Bytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  vm::Result<std::string> read(std::uint64_t offset, std::uint64_t length,
                               std::string_view what) const override {
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      return vm::failf("damaged archive: {} lies past its end", what);
    }
    return bytes_.substr(offset, length);
  }

 private:
  std::string bytes_;
};

struct Scratch {
  fs::path dir;
  Scratch() {
    auto made = vm::makeTempDir("vaelmoor-fuzz-");
    if (!made) std::abort();
    dir = *made;
  }
  ~Scratch() { vm::removeAllQuietly(dir); }
};

void checkRecords(const vm::updater::RemoteDirectory& directory) {
  check(directory.records.size() == directory.place.entries, "records and count differ");
  for (const vm::zip::CentralRecord& record : directory.records) {
    check(record.bytes.size() >= 46 + record.name.size(), "record shorter than its name");
    check(record.bytes.compare(46, record.name.size(), record.name) == 0, "name not in record");
    check(record.offsetWidth == 4 || record.offsetWidth == 8, "odd offset width");
    check(record.offsetField + record.offsetWidth <= record.bytes.size(), "offset field outside");
    check(little(record.bytes, record.offsetField, record.offsetWidth) == record.localOffset,
          "offset field does not hold the offset");
  }
}

void checkRanges(const vm::updater::RemoteDirectory& directory,
                 const std::vector<vm::updater::ByteRange>& ranges, std::size_t wanted) {
  std::size_t named = 0;
  std::uint64_t after = 0;
  for (const vm::updater::ByteRange& range : ranges) {
    check(range.first >= after, "stretches out of order or overlapping");
    check(range.length <= directory.place.offset &&
              range.first <= directory.place.offset - range.length,
          "stretch reaches into the directory");
    after = range.first + range.length;
    for (const vm::zip::CentralRecord* record : range.entries) {
      check(record->localOffset >= range.first &&
                record->localOffset - range.first + 30 + record->compressedSize <= range.length,
            "stretch does not hold its entry");
      ++named;
    }
  }
  check(named == wanted, "an entry is in no stretch, or in two");
}

// The archive made of the stretches, read back: the same entries, in stretch order, each pointing
// at its own local header.
void checkPartsArchive(const fs::path& parts, const std::vector<vm::updater::ByteRange>& ranges) {
  auto bytes = vm::readWholeFile(parts);
  check(bytes.has_value(), "the parts archive cannot be read");
  const Bytes archive(std::move(*bytes));
  auto place = vm::zip::locateCentralDirectory(archive);
  check(place.has_value(), "the parts archive has no directory");
  auto records = vm::zip::readCentralRecords(archive, *place);
  check(records.has_value(), "the parts archive's directory cannot be read");
  std::size_t i = 0;
  for (const vm::updater::ByteRange& range : ranges) {
    for (const vm::zip::CentralRecord* record : range.entries) {
      check(i < records->size(), "the parts archive lists too few entries");
      const vm::zip::CentralRecord& moved = (*records)[i++];
      check(moved.name == record->name, "the parts archive names another entry");
      const std::uint64_t header =
          std::min<std::uint64_t>(30, package.size() - record->localOffset);
      auto local = archive.read(moved.localOffset, header, "a local header");
      check(local && *local == package.substr(record->localOffset, header),
            "a moved offset misses its local header");
    }
  }
  check(i == records->size(), "the parts archive lists too many entries");
}

}  // namespace

// The log and the player's cancel, which the fetch of several pieces at once may name.
namespace vm::logger {
void Warn(std::string_view) {}
}  // namespace vm::logger
namespace vm::updater {
std::unexpected<Error> CancelledByUser() {
  return fail("download cancelled by user");
}
}  // namespace vm::updater

// The web host: every window is answered from the input, as a host that honours ranges answers.
namespace vm::updater {
Result<> DownloadRangeWithRetry(std::string_view, const fs::path& destination,
                                const ByteWindow& window, int, const ProgressCallback&,
                                const PauseCheckCallback&, const CancelCheckCallback&,
                                const Timings&, http::RateLimit*) {
  const auto first = static_cast<std::uint64_t>(window.first);
  const auto length = static_cast<std::uint64_t>(window.length);
  if (window.first < 0 || window.length < 0 || first > package.size() ||
      length > package.size() - first) {
    return fail(kRangeRefused, "the host has no such range");
  }
  std::error_code ec;
  if (fs::exists(destination, ec)) fs::resize_file(destination, window.fileOffset, ec);
  std::fstream out(destination, std::ios::binary | std::ios::in | std::ios::out);
  if (!out.is_open()) out.open(destination, std::ios::binary | std::ios::out | std::ios::trunc);
  out.seekp(window.fileOffset);
  out.write(package.data() + first, static_cast<std::streamsize>(length));
  if (!out) return fail("the stand-in host could not write");
  return {};
}
}  // namespace vm::updater

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  package = std::string_view(reinterpret_cast<const char*>(data), size);
  const vm::updater::RangeSource source{
      .url = "https://127.0.0.1/package.zip", .packageSize = size, .scratch = scratch.dir};
  auto directory = vm::updater::FetchCentralDirectory(source);
  if (!directory) return 0;
  checkRecords(*directory);

  std::vector<const vm::zip::CentralRecord*> wanted;
  for (const vm::zip::CentralRecord& record : directory->records) wanted.push_back(&record);
  auto ranges = vm::updater::RangesFor(*directory, wanted);
  if (!ranges) return 0;
  checkRanges(*directory, *ranges, wanted.size());

  const fs::path parts = scratch.dir / "parts.zip";
  auto fetched = vm::updater::FetchIntoArchive(source, *ranges, parts);
  check(fetched.has_value(), "the stretches the host holds could not be fetched");
  checkPartsArchive(parts, *ranges);
  return 0;
}
