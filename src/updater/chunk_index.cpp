/*
 * Writes a chunk index to bytes, reads one back, and computes the shortened digest that names a
 * chunk. Parsing runs front to back through one Reader: the header first, then readFile for each
 * file, which rebuilds the chunks' offsets as running sums of the lengths before them. A breach
 * ends the parse with an error, so a caller gets a complete index or none. Serialising checks
 * nothing, so its input must already fit the field widths.
 */
#include "updater/chunk_index.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/sha256.h"

namespace vm::chunks {
namespace {

constexpr std::size_t kChunkRecordBytes = 4 + 4 + kDigestBytes;

// Writes the low `width` bytes, lowest first: 0x1234 in two bytes comes out as 34 12. Higher bits
// are dropped without an error, so the value must fit.
void put(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads the index front to back; every read checks that the bytes are there.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - at_; }
  bool number(std::size_t width, std::uint64_t& value) {
    if (left() < width) return false;
    value = 0;
    // Starts at the highest byte, which comes last: the bytes 34 12 give 0x12, then 0x1234.
    for (std::size_t i = width; i-- > 0;)
      value = (value << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
    at_ += width;
    return true;
  }
  bool text(std::size_t length, std::string& value) {
    if (left() < length) return false;
    value.assign(bytes_.substr(at_, length));
    at_ += length;
    return true;
  }
  bool digest(ChunkDigest& value) {
    if (left() < value.size()) return false;
    for (unsigned char& byte : value) byte = static_cast<unsigned char>(bytes_[at_++]);
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::unexpected<Error> refused(std::string_view why) {
  return failf("chunk index refused: {}", why);
}

Result<IndexedFile> readFile(Reader& reader, const chunking::ChunkSizes& sizes) {
  IndexedFile file;
  std::uint64_t pathLength = 0;
  std::uint64_t count = 0;
  // The reads follow the layout's order and stop at the first field that is short. An empty path
  // is refused here too.
  if (!reader.number(2, pathLength) || pathLength == 0 || !reader.text(pathLength, file.path) ||
      !reader.number(8, file.size) || !reader.number(8, file.dataOffset) ||
      !reader.number(8, file.compressedSize) || !reader.number(4, count)) {
    return refused("a file's record is cut short");
  }
  // Counted before anything is reserved: a made-up count never costs memory.
  if (count > reader.left() / kChunkRecordBytes) {
    return refused(fmt::format("{} lists more chunks than the index holds", file.path));
  }
  if (count == 0) return refused(fmt::format("{} has no chunks", file.path));
  file.chunks.reserve(count);
  std::uint64_t offset = 0;
  std::uint64_t compressedOffset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t length = 0;
    std::uint64_t compressedLength = 0;
    IndexedChunk chunk;
    // These results go unchecked because `count` was held to the bytes left divided by 24, the
    // size of one record.
    reader.number(4, length);
    reader.number(4, compressedLength);
    reader.digest(chunk.digest);
    if (length == 0 || length > sizes.max || compressedLength == 0) {
      return refused(fmt::format("chunk {} of {} is {} bytes long, {} compressed", i, file.path,
                                 length, compressedLength));
    }
    // Neither subtraction can wrap, since earlier passes kept both offsets within their totals.
    // With a size of 100 and an offset of 90, a length of 20 exceeds the 10 left and is refused.
    if (length > file.size - offset || compressedLength > file.compressedSize - compressedOffset) {
      return refused(fmt::format("chunk {} of {} runs past the file or its entry", i, file.path));
    }
    chunk.offset = offset;
    chunk.compressedOffset = compressedOffset;
    chunk.length = static_cast<std::uint32_t>(length);
    chunk.compressedLength = static_cast<std::uint32_t>(compressedLength);
    offset += length;
    compressedOffset += compressedLength;
    file.chunks.push_back(chunk);
  }
  if (offset != file.size || compressedOffset != file.compressedSize) {
    return refused(
        fmt::format("the chunks of {} leave part of the file or its entry out", file.path));
  }
  // Keeps dataOffset plus any chunk's compressedOffset from wrapping when a package offset is
  // worked out later.
  if (file.dataOffset > UINT64_MAX - file.compressedSize) {
    return refused(fmt::format("the entry of {} lies past any package", file.path));
  }
  return file;
}

}  // namespace

ChunkDigest DigestOf(std::span<const unsigned char> bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  const auto whole = sha.finishBytes();
  ChunkDigest digest{};
  std::copy_n(whole.begin(), digest.size(), digest.begin());
  return digest;
}

std::string SerialiseIndex(const ChunkIndex& index) {
  std::string out(kIndexMagic);
  put(out, index.sizes.min, 4);
  put(out, index.sizes.average, 4);
  put(out, index.sizes.max, 4);
  put(out, index.files.size(), 4);
  for (const IndexedFile& file : index.files) {
    put(out, file.path.size(), 2);
    out += file.path;
    put(out, file.size, 8);
    put(out, file.dataOffset, 8);
    put(out, file.compressedSize, 8);
    put(out, file.chunks.size(), 4);
    for (const IndexedChunk& chunk : file.chunks) {
      put(out, chunk.length, 4);
      put(out, chunk.compressedLength, 4);
      out.append(reinterpret_cast<const char*>(chunk.digest.data()), chunk.digest.size());
    }
  }
  return out;
}

Result<ChunkIndex> ParseIndex(std::string_view bytes) {
  if (!bytes.starts_with(kIndexMagic)) return refused("it does not begin as an index");
  Reader reader(bytes.substr(kIndexMagic.size()));
  ChunkIndex index;
  std::uint64_t min = 0;
  std::uint64_t average = 0;
  std::uint64_t max = 0;
  std::uint64_t count = 0;
  if (!reader.number(4, min) || !reader.number(4, average) || !reader.number(4, max) ||
      !reader.number(4, count)) {
    return refused("its header is cut short");
  }
  index.sizes = {static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(average),
                 static_cast<std::uint32_t>(max)};
  if (auto valid = chunking::checkChunkSizes(index.sizes); !valid) {
    return refused(valid.error().text());
  }
  std::set<std::string> paths;
  std::uint64_t covered = 0;
  // Nothing is reserved for `count`: one set too high fails in readFile as soon as the bytes run
  // out.
  for (std::uint64_t i = 0; i < count; ++i) {
    auto file = readFile(reader, index.sizes);
    if (!file) return std::unexpected(file.error());
    if (!paths.insert(file->path).second)
      return refused(fmt::format("it lists {} twice", file->path));
    // To wrap this sum an index would need more than 96 GiB, as each chunk adds less than 4 GiB
    // and takes 24 bytes.
    covered += file->size;
    index.files.push_back(std::move(*file));
  }
  if (reader.left() != 0) return refused("bytes follow its last file");
  // The cap can only be tested once all the file sizes are known. For 1,000,000,000 bytes of files
  // it is 1,000,000 + 65,536 = 1,065,536 bytes, the magic and header counted in.
  if (bytes.size() > IndexCap(covered)) {
    return refused(fmt::format("it takes {} bytes for {} bytes of files, more than its cap of {}",
                               bytes.size(), covered, IndexCap(covered)));
  }
  return index;
}

}  // namespace vm::chunks
