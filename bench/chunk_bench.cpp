// The chunked-update benchmark's helper (bench/run_chunk_bench.sh): a large pack file of game-like
// content, the patch that changes it in scattered places, a damaged block, and what the chunk
// index says those changes cost.
//
//   vm-chunk-bench pack --out FILE --mib N [--seed S]
//   vm-chunk-bench patch --in FILE --out FILE [--seed S]     64 changes of 128 KiB each
//   vm-chunk-bench damage --file FILE --offset N             4 KiB of zeros
//   vm-chunk-bench changed --old FILE --index FILE --name NAME
//   vm-chunk-bench touching --index FILE --name NAME --offset N --length N
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/content_chunker.h"
#include "base/files.h"
#include "updater/chunk_index.h"

namespace {

using Options = std::map<std::string, std::string>;

constexpr std::size_t kBlock = 1 << 20;
constexpr std::uint64_t kPlaces = 64;
constexpr std::uint64_t kChange = 128 * 1024;

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name.starts_with("--")) name.erase(0, 2);
    options[name] = argv[i + 1];
  }
  return options;
}

std::uint64_t number(const Options& options, const std::string& name, std::uint64_t fallback) {
  const auto found = options.find(name);
  return found == options.end() ? fallback : std::stoull(found->second);
}

void fillNoise(std::vector<char>& block, std::mt19937_64& random) {
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(block.data() + i, &word, 8);
  }
}

// Text of a game's tables and scripts: words of a fixed vocabulary, compressing about 3:1.
void fillText(std::vector<char>& block, std::mt19937_64& random,
              const std::vector<std::string>& words) {
  std::size_t at = 0;
  while (at < block.size()) {
    const std::string& word = words[random() % words.size()];
    for (const char c : word) {
      if (at == block.size()) break;
      block[at++] = c;
    }
    if (at < block.size()) block[at++] = (random() % 12 == 0) ? '\n' : ' ';
  }
}

std::vector<std::string> vocabulary(std::mt19937_64& random) {
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string word;
    for (auto n = 2 + random() % 9; n > 0; --n) word += static_cast<char>('a' + random() % 26);
    words.push_back(word);
  }
  return words;
}

// Megabytes of noise (compressed textures and sounds) and of text, half each, alternating.
int pack(const Options& options) {
  std::mt19937_64 random(number(options, "seed", 1));
  const auto words = vocabulary(random);
  std::ofstream out(options.at("out"), std::ios::binary);
  std::vector<char> block(kBlock);
  for (std::uint64_t i = 0; i < number(options, "mib", 4096); ++i) {
    if (i % 2 == 0) {
      fillNoise(block, random);
    } else {
      fillText(block, random, words);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return out ? 0 : 1;
}

// 64 places spread over the file, 128 KiB each: a quarter new bytes inserted, a quarter bytes
// deleted, half bytes replaced by new ones.
int patch(const Options& options) {
  std::mt19937_64 random(number(options, "seed", 2));
  std::ifstream in(options.at("in"), std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  std::ofstream out(options.at("out"), std::ios::binary);
  const std::uint64_t spacing = size / kPlaces;
  std::vector<char> buffer(kBlock);
  std::vector<char> fresh(kChange);
  std::uint64_t at = 0;
  const auto copy = [&](std::uint64_t bytes) {
    while (bytes > 0) {
      const auto piece = static_cast<std::streamsize>(std::min<std::uint64_t>(bytes, kBlock));
      in.read(buffer.data(), piece);
      out.write(buffer.data(), piece);
      bytes -= static_cast<std::uint64_t>(piece);
      at += static_cast<std::uint64_t>(piece);
    }
  };
  for (std::uint64_t place = 0; place < kPlaces; ++place) {
    const std::uint64_t where = place * spacing + random() % (spacing - kChange);
    copy(where - at);
    fillNoise(fresh, random);
    switch (place % 4) {
      case 0:  // inserted
        out.write(fresh.data(), kChange);
        break;
      case 1:  // deleted
        in.seekg(static_cast<std::streamoff>(at + kChange));
        at += kChange;
        break;
      default:  // replaced
        out.write(fresh.data(), kChange);
        in.seekg(static_cast<std::streamoff>(at + kChange));
        at += kChange;
        break;
    }
  }
  copy(size - at);
  return out ? 0 : 1;
}

int damage(const Options& options) {
  std::fstream file(options.at("file"), std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(number(options, "offset", 0)));
  const std::string zeros(4096, '\0');
  file.write(zeros.data(), zeros.size());
  return file ? 0 : 1;
}

vm::chunks::IndexedFile indexedFile(const Options& options, vm::chunking::ChunkSizes& sizes) {
  auto bytes = vm::readWholeFile(options.at("index"));
  auto index = vm::chunks::ParseIndex(*bytes);
  if (!index) throw std::runtime_error(index.error().text());
  sizes = index->sizes;
  for (auto& file : index->files) {
    if (file.path == options.at("name")) return file;
  }
  throw std::runtime_error("the index does not list " + options.at("name"));
}

// The compressed bytes of the new file's chunks that the old file does not hold (each once), and
// how many they are.
int changed(const Options& options) {
  vm::chunking::ChunkSizes sizes;
  const auto file = indexedFile(options, sizes);
  auto old = vm::openForReading(options.at("old"));
  vm::chunking::FileChunker chunker(*old, options.at("old"), sizes);
  std::set<std::pair<vm::chunks::ChunkDigest, std::size_t>> held;
  for (;;) {
    auto chunk = chunker.next();
    if (!chunk || chunk->empty()) break;
    held.insert({vm::chunks::DigestOf(*chunk), chunk->size()});
  }
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  for (const auto& chunk : file.chunks) {
    if (held.insert({chunk.digest, chunk.length}).second) {
      bytes += chunk.compressedLength;
      ++count;
    }
  }
  fmt::print("{} {}\n", bytes, count);
  return 0;
}

// The compressed bytes of the chunks that hold any of the given stretch, and how many they are.
int touching(const Options& options) {
  vm::chunking::ChunkSizes sizes;
  const auto file = indexedFile(options, sizes);
  const std::uint64_t first = number(options, "offset", 0);
  const std::uint64_t end = first + number(options, "length", 4096);
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  for (const auto& chunk : file.chunks) {
    if (chunk.offset < end && chunk.offset + chunk.length > first) {
      bytes += chunk.compressedLength;
      ++count;
    }
  }
  fmt::print("{} {}\n", bytes, count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr,
               "usage: vm-chunk-bench pack|patch|damage|changed|touching [--name value]...\n");
    return 2;
  }
  const std::string command = argv[1];
  const Options options = parseOptions(argc, argv);
  try {
    if (command == "pack") return pack(options);
    if (command == "patch") return patch(options);
    if (command == "damage") return damage(options);
    if (command == "changed") return changed(options);
    if (command == "touching") return touching(options);
  } catch (const std::exception& error) {
    fmt::print(stderr, "vm-chunk-bench: {}\n", error.what());
    return 1;
  }
  fmt::print(stderr, "vm-chunk-bench: unknown command {}\n", command);
  return 2;
}
