/*
 * Times three inflate libraries on the same raw deflate streams, with disk reads and buffer
 * allocation kept out of the measured stretch. The zip's entry list is first reduced to offsets
 * and sizes, then the package is loaded whole. Each decoder, behind one shared signature, then
 * runs over all those entries into a single reused buffer. The first entry a decoder fails on ends
 * the run with 1, while a package that cannot be listed or opened throws.
 */
#include "inflate_bench.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/zip_directory.h"

namespace {

struct Entry {
  std::uint64_t dataOffset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

std::vector<Entry> deflatedEntries(const std::string& path) {
  auto spans = vm::zip::readEntrySpans(path);
  if (!spans) throw std::runtime_error(spans.error().text());
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) throw std::runtime_error("cannot open the package");
  std::vector<Entry> entries;
  // The spans and libzip's entries are paired by index alone, so both must list the package in the
  // same order.
  for (std::size_t i = 0; i < spans->size(); ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_stat_index(archive, i, 0, &stat);
    if (stat.comp_method != ZIP_CM_DEFLATE) continue;
    const auto& span = (*spans)[i];
    // The data start is counted back from the span's end: an end of 1000 with 300 compressed bytes
    // gives offset 700.
    entries.push_back({span.end - span.compressedSize, span.compressedSize, stat.size});
  }
  zip_discard(archive);
  return entries;
}

using Decoder = std::function<bool(const unsigned char* in, std::size_t inSize, unsigned char* out,
                                   std::size_t outSize)>;

bool zlibDecode(const unsigned char* in, std::size_t inSize, unsigned char* out,
                std::size_t outSize) {
  z_stream stream{};
  // Negative window bits select raw deflate, since zip entries carry no zlib header or checksum
  // trailer.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  stream.next_in = const_cast<unsigned char*>(in);
  stream.avail_in = static_cast<uInt>(inSize);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(outSize);
  const int code = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  return code == Z_STREAM_END && stream.total_out == outSize;
}

bool libdeflateDecode(const unsigned char* in, std::size_t inSize, unsigned char* out,
                      std::size_t outSize) {
  // Allocated on the first call and reused by later ones, so calls must not overlap across
  // threads.
  static libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  std::size_t actual = 0;
  // Passing `actual` lets a short output count as success, hence the size comparison after it.
  return libdeflate_deflate_decompress(decompressor, in, inSize, out, outSize, &actual) ==
             LIBDEFLATE_SUCCESS &&
         actual == outSize;
}

bool isalDecode(const unsigned char* in, std::size_t inSize, unsigned char* out,
                std::size_t outSize) {
  static inflate_state state;
  isal_inflate_init(&state);
  state.next_in = const_cast<unsigned char*>(in);
  state.avail_in = static_cast<std::uint32_t>(inSize);
  state.next_out = out;
  state.avail_out = static_cast<std::uint32_t>(outSize);
  const int code = isal_inflate(&state);
  // ISAL_DECOMP_OK also comes back when input or output space runs out, so only the finished block
  // state proves the stream ended.
  return code == ISAL_DECOMP_OK && state.block_state == ISAL_BLOCK_FINISH &&
         state.total_out == outSize;
}

}  // namespace

int inflateBench(const std::map<std::string, std::string>& options) {
  const std::string path = options.at("package");
  const std::vector<Entry> entries = deflatedEntries(path);
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> package((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  std::uint64_t largest = 0;
  std::uint64_t total = 0;
  for (const Entry& entry : entries) {
    largest = std::max(largest, entry.size);
    total += entry.size;
  }
  // Sized for the largest entry: entries of 3 and 5 MiB share 5 MiB, while the rate counts all 8.
  std::vector<unsigned char> out(largest);
  const std::pair<const char*, Decoder> decoders[] = {
      {"zlib", zlibDecode}, {"libdeflate", libdeflateDecode}, {"ISA-L", isalDecode}};
  fmt::print("{} deflated entries, {:.1f} MiB decoded, one thread, in memory\n", entries.size(),
             static_cast<double>(total) / 1048576.0);
  for (const auto& [name, decode] : decoders) {
    const auto start = std::chrono::steady_clock::now();
    for (const Entry& entry : entries) {
      const auto* in = reinterpret_cast<const unsigned char*>(package.data() + entry.dataOffset);
      if (!decode(in, entry.compressed, out.data(), entry.size)) {
        fmt::print(stderr, "{}: an entry did not decode\n", name);
        return 1;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("  {:<11} {:6.2f} s  {:7.0f} MiB/s\n", name, seconds,
               static_cast<double>(total) / 1048576.0 / seconds);
  }
  return 0;
}
