// Writes the seed archives of the zip fuzz targets into the directory named on its command line:
// small archives of every layout the readers meet (stored, deflated, data descriptors with and
// without their signature, zip64 records, a comment, bytes before the archive) and the hostile
// shapes the extraction and directory tests build (climbing and absolute names, symlinks and
// other special modes, sizes that lie, names listed twice, entries that share their data, a
// directory that runs past the file). A fuzzer that starts from nothing spends its time on the
// first bytes, since a zip is read from its end and no mutation of a few bytes makes one.
//
// Every byte is written here rather than by a zip library, so that a seed can break exactly one
// rule of the format, and the output is the same on every run (fixed dates, no host fields).
//
//   zip_seeds <directory>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kExecutableMode = 0100755;
constexpr std::uint32_t kDirectoryMode = 040755;
constexpr std::uint32_t kSymlinkMode = 0120777;
constexpr std::uint32_t kFifoMode = 010644;
constexpr std::uint32_t kSetuidMode = 0104755;
constexpr std::uint32_t kAll32 = 0xFFFFFFFF;
constexpr std::uint16_t kDescriptorFlag = 1 << 3;
constexpr std::uint16_t kUtf8Flag = 1 << 11;
constexpr std::uint16_t kEncryptedFlag = 1;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kDosDate = (1 << 5) | 1;  // 1980-01-01

void put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string deflateRaw(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return {};
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::uint32_t crcOf(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// An extra field: id, length, body.
std::string extra(std::uint16_t id, const std::string& body) {
  std::string out;
  put(out, id, 2);
  put(out, body.size(), 2);
  return out + body;
}

struct Entry {
  std::string name;
  std::string content;
  std::uint16_t method = kDeflated;
  // The whole st_mode; none: MS-DOS attributes only.
  std::optional<std::uint32_t> unixMode = kFileMode;
  bool descriptor = false;                      // sizes and checksum after the data
  bool descriptorSignature = true;              // the descriptor starts with PK\7\8
  bool zip64 = false;                           // sizes (and offset) in zip64 extra fields
  std::uint16_t flags = 0;                      // more general purpose flags
  std::optional<std::uint64_t> declaredSize{};  // a lie about the uncompressed size
  std::optional<std::uint32_t> crc{};           // a wrong checksum
  std::string localExtra{};
  std::string centralExtra{};
  // The central record points at the local header of this earlier entry instead of its own.
  std::optional<std::size_t> sharesHeaderOf{};
};

struct Archive {
  std::vector<Entry> entries;
  std::string prefix{};  // bytes before the first local header, as a self-extractor has
  std::string comment{};
  bool zip64End = false;  // zip64 end record and locator, whatever the figures
  // Changes made to the finished archive (a directory that lies about where it is).
  std::optional<std::uint32_t> endEntries{};
  std::optional<std::uint32_t> endDirectorySize{};
};

std::string build(const Archive& archive) {
  std::string out = archive.prefix;
  std::string directory;
  std::vector<std::uint64_t> offsets;
  for (const Entry& entry : archive.entries) {
    const std::string data = entry.method == kDeflated ? deflateRaw(entry.content) : entry.content;
    const std::uint64_t size = entry.declaredSize.value_or(entry.content.size());
    const std::uint32_t crc = entry.crc.value_or(crcOf(entry.content));
    const std::uint16_t flags = entry.flags | (entry.descriptor ? kDescriptorFlag : 0);
    const std::uint16_t needed = entry.zip64 ? 45 : 20;
    const std::uint64_t offset = out.size();
    offsets.push_back(offset);

    std::string local;
    put(local, 0x04034b50, 4);
    put(local, needed, 2);
    put(local, flags, 2);
    put(local, entry.method, 2);
    put(local, 0, 2);
    put(local, kDosDate, 2);
    put(local, entry.descriptor ? 0 : crc, 4);
    std::string localZip64;
    if (entry.zip64) {
      put(local, kAll32, 4);
      put(local, kAll32, 4);
      std::string body;
      put(body, entry.descriptor ? 0 : size, 8);
      put(body, entry.descriptor ? 0 : data.size(), 8);
      localZip64 = extra(0x0001, body);
    } else {
      put(local, entry.descriptor ? 0 : data.size(), 4);
      put(local, entry.descriptor ? 0 : size, 4);
    }
    const std::string localExtras = localZip64 + entry.localExtra;
    put(local, entry.name.size(), 2);
    put(local, localExtras.size(), 2);
    out += local + entry.name + localExtras + data;
    if (entry.descriptor) {
      if (entry.descriptorSignature) put(out, 0x08074b50, 4);
      put(out, crc, 4);
      put(out, data.size(), entry.zip64 ? 8 : 4);
      put(out, size, entry.zip64 ? 8 : 4);
    }

    const std::uint64_t recordedOffset =
        entry.sharesHeaderOf ? offsets.at(*entry.sharesHeaderOf) : offset;
    std::string central;
    put(central, 0x02014b50, 4);
    put(central, entry.unixMode ? (3 << 8) | 45 : 20, 2);
    put(central, needed, 2);
    put(central, flags, 2);
    put(central, entry.method, 2);
    put(central, 0, 2);
    put(central, kDosDate, 2);
    put(central, crc, 4);
    std::string centralZip64;
    if (entry.zip64) {
      put(central, kAll32, 4);
      put(central, kAll32, 4);
      std::string body;
      put(body, size, 8);
      put(body, data.size(), 8);
      put(body, recordedOffset, 8);
      centralZip64 = extra(0x0001, body);
    } else {
      put(central, data.size(), 4);
      put(central, size, 4);
    }
    const std::string centralExtras = centralZip64 + entry.centralExtra;
    put(central, entry.name.size(), 2);
    put(central, centralExtras.size(), 2);
    put(central, 0, 2);  // comment
    put(central, 0, 2);  // disk
    put(central, 0, 2);  // internal attributes
    const bool isDirectory = !entry.name.empty() && entry.name.back() == '/';
    put(central, entry.unixMode ? *entry.unixMode << 16 : (isDirectory ? 0x10 : 0), 4);
    put(central, entry.zip64 ? kAll32 : recordedOffset, 4);
    directory += central + entry.name + centralExtras;
  }

  const std::uint64_t directoryOffset = out.size();
  const std::uint64_t count = archive.entries.size();
  out += directory;
  if (archive.zip64End) {
    const std::uint64_t zip64EndOffset = out.size();
    put(out, 0x06064b50, 4);
    put(out, 44, 8);
    put(out, (3 << 8) | 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, count, 8);
    put(out, count, 8);
    put(out, directory.size(), 8);
    put(out, directoryOffset, 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, zip64EndOffset, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  const std::uint32_t entries = archive.endEntries.value_or(archive.zip64End ? 0xFFFF : count);
  put(out, entries, 2);
  put(out, entries, 2);
  put(out, archive.endDirectorySize.value_or(archive.zip64End ? kAll32 : directory.size()), 4);
  put(out, archive.zip64End ? kAll32 : directoryOffset, 4);
  put(out, archive.comment.size(), 2);
  return out + archive.comment;
}

Entry file(std::string name, std::string content, std::uint32_t mode = kFileMode) {
  return Entry{.name = std::move(name), .content = std::move(content), .unixMode = mode};
}
Entry stored(std::string name, std::string content) {
  Entry entry = file(std::move(name), std::move(content));
  entry.method = kStored;
  return entry;
}
Entry directory(std::string name) {
  Entry entry = file(std::move(name), "", kDirectoryMode);
  entry.method = kStored;
  return entry;
}
Entry symlink(std::string name, std::string target) {
  Entry entry = file(std::move(name), std::move(target), kSymlinkMode);
  entry.method = kStored;
  return entry;
}
template <typename Change>
Entry with(Entry entry, Change change) {
  change(entry);
  return entry;
}

// Text that compresses, so that deflated entries hold real back references.
const std::string kText =
    "Vaelmoor demo release 1.0.0\nVaelmoor demo release 1.0.0\nthe quick brown fox\n";

std::vector<std::pair<std::string, Archive>> seeds() {
  std::vector<std::pair<std::string, Archive>> all;
  const auto add = [&all](std::string name, Archive archive) {
    all.emplace_back(std::move(name), std::move(archive));
  };

  // Layouts that are sound.
  add("stored", {{stored("readme.txt", "stored bytes\n")}});
  add("deflated", {{file("readme.txt", kText)}});
  add("tree", {{directory("data/"), directory("data/levels/"), file("data/levels/a.pak", kText),
                file("bin/game", "#!/bin/sh\necho game\n", kExecutableMode),
                file("readme.txt", "read only", 0100444), stored("version.txt", "1.1.0")}});
  add("empty", {{}});
  add("empty-file", {{stored("empty.txt", "")}});
  add("dos-attributes", {{with(file("dos/file.txt", "dos"), [](Entry& e) { e.unixMode.reset(); }),
                          with(directory("dosdir/"), [](Entry& e) { e.unixMode.reset(); })}});
  add("descriptor", {{with(file("a.txt", kText), [](Entry& e) { e.descriptor = true; }),
                      with(file("b.txt", "second\n"), [](Entry& e) { e.descriptor = true; })}});
  add("descriptor-unsigned", {{with(file("a.txt", kText), [](Entry& e) {
        e.descriptor = true;
        e.descriptorSignature = false;
      })}});
  add("descriptor-stored",
      {{with(stored("a.txt", "stored, sizes after\n"), [](Entry& e) { e.descriptor = true; })}});
  add("zip64", {.entries = {with(file("a.txt", kText), [](Entry& e) { e.zip64 = true; }),
                            with(stored("b.txt", "b"), [](Entry& e) { e.zip64 = true; })},
                .zip64End = true});
  add("zip64-descriptor", {.entries = {with(file("a.txt", kText),
                                            [](Entry& e) {
                                              e.zip64 = true;
                                              e.descriptor = true;
                                            })},
                           .zip64End = true});
  add("zip64-end-only", {.entries = {file("a.txt", kText)}, .zip64End = true});
  add("comment", {.entries = {file("a.txt", kText)}, .comment = "PK\x05\x06 inside a comment"});
  add("prefixed", {.entries = {file("a.txt", kText)}, .prefix = "#!/bin/sh\nexit 0\n"});
  add("extra-fields", {{with(file("a.txt", kText), [](Entry& e) {
        std::string time;
        put(time, 1, 1);
        put(time, 315532800, 4);
        std::string unixIds;
        put(unixIds, 1, 1);
        put(unixIds, 4, 1);
        put(unixIds, 1000, 4);
        put(unixIds, 4, 1);
        put(unixIds, 1000, 4);
        e.localExtra = extra(0x5455, time) + extra(0x7875, unixIds);
        e.centralExtra = extra(0x5455, time.substr(0, 5)) + extra(0x000a, std::string(32, '\0'));
      })}});
  add("utf8-names",
      {{with(file("d\xc3\xa9j\xc3\xa0.txt", "utf-8"), [](Entry& e) { e.flags = kUtf8Flag; }),
        with(file("caf\x82.txt", "cp437"), [](Entry&) {})}});
  add("many", [] {
    Archive archive;
    for (int i = 0; i < 24; ++i) {
      archive.entries.push_back(i % 2 ? file("f/" + std::to_string(i), kText.substr(0, 10 + i))
                                      : stored("f/" + std::to_string(i), std::string(i, 'x')));
    }
    return archive;
  }());

  // Names that must not leave the destination, and names that are odd but harmless.
  add("climb", {{file("../outside.txt", "out"), file("a/../../outside.txt", "out"),
                 file("..\\outside.txt", "out")}});
  add("absolute", {{file("/etc/vaelmoor.txt", "rooted"), file("//twice.txt", "rooted")}});
  add("dot-names", {{directory("./"), file("", "no name"), file("./lead/dot.txt", "dots"),
                     file("win\\style.txt", "backslashes")}});
  // A symlink and a file written through it, and one through a symlink's parent.
  add("symlinks", {{symlink("link", "../../outside"), file("link/through.txt", "through"),
                    symlink("dangling", "nowhere"), file("dangling", "replaced")}});
  add("special-modes", {{file("fifo", "", kFifoMode), file("device", "", 020644),
                         file("setuid", "s", kSetuidMode), file("sticky", "t", 0101777)}});
  add("file-then-directory", {{file("same", "file"), file("same/inside.txt", "below a file")}});
  add("duplicate-names",
      {{file("twice", "first"), file("twice", "second"), file("Twice", "other case")}});

  // Sizes, checksums and methods that lie or that the reader does not take.
  add("size-too-small", {{with(file("a.txt", kText), [](Entry& e) { e.declaredSize = 4; })}});
  add("size-too-large", {{with(file("a.txt", kText), [](Entry& e) { e.declaredSize = 1 << 30; })}});
  add("stored-size-lie",
      {{with(stored("a.txt", "0123456789"), [](Entry& e) { e.declaredSize = 3; })}});
  add("bad-crc", {{with(file("a.txt", kText), [](Entry& e) { e.crc = 0x12345678; })}});
  add("encrypted",
      {{with(stored("a.txt", "not really"), [](Entry& e) { e.flags = kEncryptedFlag; })}});
  add("bzip2-method", {{with(stored("a.txt", "BZh9"), [](Entry& e) { e.method = 12; })}});
  add("bomb", {{file("zeros", std::string(64 * 1024, '\0'))}});

  // Directories that lie.
  add("overlap",
      {{file("a.txt", kText), with(file("b.txt", kText), [](Entry& e) { e.sharesHeaderOf = 0; })}});
  add("more-entries-than-directory", {.entries = {file("a.txt", kText)}, .endEntries = 3});
  add("directory-past-end", {.entries = {file("a.txt", kText)}, .endDirectorySize = 0x10000});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zip_seeds <directory>\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  for (const auto& [name, archive] : seeds()) {
    std::ofstream file(out / (name + ".zip"), std::ios::binary | std::ios::trunc);
    const std::string bytes = build(archive);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      std::fprintf(stderr, "zip_seeds: cannot write %s.zip\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
