// vm-publish with large files: each is deflated chunk by chunk into an entry that any unzip reads,
// and the chunk index beside the package says where each chunk lies.
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/inflate.h"
#include "base/zip.h"
#include "tool_runner.h"
#include "updater/chunk_index.h"

namespace vm::tools_test {
namespace {

// The standard fixes mt19937's output, so a seed gives the same bytes on every run. Deflate can
// hardly shrink them.
std::string noise(std::uint32_t seed, std::size_t size) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Repetitive text between stretches of noise, as a game's pack file holds tables beside
// compressed textures.
std::string packContent(std::uint32_t seed, std::size_t size) {
  // One generator draws the words, their order and the noise seeds, so a seed fixes the whole
  // content. The words have 2 to 9 letters from 'a' to 'p'.
  std::mt19937 random(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) {
    std::string word;
    for (auto n = 2 + random() % 8; n > 0; --n) word += static_cast<char>('a' + random() % 16);
    words.push_back(word);
  }
  std::string bytes;
  while (bytes.size() < size) {
    // Each round adds about 195000 bytes of text and 64 KiB of noise, so 300 KiB takes two rounds.
    // The overshoot is cut off below.
    for (int i = 0; i < 30000; ++i) bytes += words[random() % words.size()] + ' ';
    bytes += noise(static_cast<std::uint32_t>(random()), 64 * 1024);
  }
  bytes.resize(size);
  return bytes;
}

// What one run of the tool left behind. `index` is unset when no chunk index file was written,
// which differs from an empty one.
struct Release {
  std::string package;
  std::optional<std::string> index;
  nlohmann::json manifest;
};

class ChunkedPublishTest : public ::testing::Test {
 public:
  // Sizes chosen around the 1M threshold in kSmall: world.pak (3 MiB) and music.pak (1 MiB and
  // 4321 bytes) lie above it, small.pak and the executable below. music.pak is pure noise, so a
  // file that doesn't compress is cut as well.
  void SetUp() override {
    writeFile(folder_ / "game/data/world.pak", packContent(1, 3 << 20));
    writeFile(folder_ / "game/data/music.pak", noise(2, (1 << 20) + 4321));
    writeFile(folder_ / "game/data/small.pak", packContent(3, 300 * 1024));
    writeFile(folder_ / "game/bin/vaelmoor", "game executable");
  }

  // Publishes the fixture's game folder into the subfolder `out`. Different names keep two
  // releases of one test apart, as when a chunked package is compared with a plain one.
  Release publish(const std::string& out, std::vector<std::string> options) {
    std::vector<std::string> argv = {VM_PUBLISH_EXE, "game",
                                     "--source",     (folder_ / "game").string(),
                                     "--version",    "1.0.0",
                                     "--base-url",   "https://127.0.0.1:8443",
                                     "--out",        (folder_ / out).string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const RunResult result = test::run(argv);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    Release release;
    release.package = readFile(folder_ / out / "downloads/game/Vaelmoor-1.0.0.zip");
    release.manifest = nlohmann::json::parse(readFile(folder_ / out / "downloads/version.json"));
    const fs::path index = folder_ / out / "downloads/game/Vaelmoor-1.0.0.chunks";
    if (fs::exists(index)) release.index = readFile(index);
    return release;
  }
  // With an average of 8 KiB, the 3 MiB file is cut into something like 384 chunks, so the checks
  // meet many boundaries.
  const std::vector<std::string> kSmall = {"--chunk-threshold", "1M", "--chunk-min", "2K",
                                           "--chunk-average",   "8K", "--chunk-max", "32K"};

  TempFolder folder_;
};

TEST_F(ChunkedPublishTest, ChunkedEntriesUnpackWithAnyUnzipAndTheIndexSaysWhereEachChunkIs) {
  const Release release = publish("site", kSmall);
  ASSERT_TRUE(release.index);
  EXPECT_EQ(release.manifest["chunk_index_url"],
            "https://127.0.0.1:8443/downloads/game/Vaelmoor-1.0.0.chunks");
  // Size and digest are compared with the index file's own bytes, the ones a client would
  // download.
  EXPECT_EQ(release.manifest["chunk_index_size_bytes"], release.index->size());
  EXPECT_EQ(release.manifest["chunk_index_sha256"], sha256Hex(*release.index));

  // unzip itself, and the launcher's extractor.
  const fs::path package = folder_ / "site/downloads/game/Vaelmoor-1.0.0.zip";
  const RunResult tested = test::run({"unzip", "-t", package.string()});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
  ASSERT_TRUE(zip::extractAll(package, folder_ / "unpacked"));
  EXPECT_EQ(readTree(folder_ / "unpacked"), readTree(folder_ / "game"));

  // The large files only, each chunk inflating alone from its own bytes in the package, given
  // the file's bytes before it as history, to a chunk that matches its digest.
  auto index = chunks::ParseIndex(*release.index);
  ASSERT_TRUE(index) << index.error().text();
  std::vector<std::string> indexed;
  for (const chunks::IndexedFile& file : index->files) {
    indexed.push_back(file.path);
    const std::string content = readFile(folder_ / "game" / file.path);
    ASSERT_EQ(file.size, content.size());
    for (const chunks::IndexedChunk& chunk : file.chunks) {
      SCOPED_TRACE(file.path + " at " + std::to_string(chunk.offset));
      // Near the start of the file there is less than a full window to give: the chunk at offset 0
      // gets an empty history, later ones at most kHistoryBytes.
      const std::size_t back = std::min<std::size_t>(chunk.offset, chunks::kHistoryBytes);
      Inflater inflater;
      ASSERT_TRUE(inflater.restart({content.data() + chunk.offset - back, back}));
      // Two offsets add up: the file's data starts at dataOffset in the package, and the chunk at
      // compressedOffset within that data. With 100 and 40, it starts at package byte 140.
      const std::string compressed =
          release.package.substr(file.dataOffset + chunk.compressedOffset, chunk.compressedLength);
      // One byte more than the chunk needs, so that a chunk inflating to too much shows up as a
      // wrong `produced` instead of stopping at a full buffer.
      std::string out(chunk.length + 1, '\0');
      auto step = inflater.step(compressed, out);
      ASSERT_TRUE(step) << step.error().text();
      EXPECT_EQ(step->consumed, compressed.size());
      ASSERT_EQ(step->produced, chunk.length);
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print kilobytes of binary data.
      EXPECT_TRUE(out.substr(0, chunk.length) == content.substr(chunk.offset, chunk.length));
      EXPECT_EQ(
          chunks::DigestOf({reinterpret_cast<const unsigned char*>(out.data()), chunk.length}),
          chunk.digest);
    }
  }
  // The order counts too: the index lists its files sorted by path. small.pak and the executable
  // are absent, being below the threshold.
  EXPECT_EQ(indexed, (std::vector<std::string>{"data/music.pak", "data/world.pak"}));

  // Cut into chunks of 8 KiB, the package costs little more than one without cuts.
  const Release plain = publish("plain", {"--chunk-threshold", "none"});
  // The limit is one percent: if the plain package has 3000000 bytes, the chunked one must stay
  // below 3030000.
  EXPECT_LT(static_cast<double>(release.package.size()),
            1.01 * static_cast<double>(plain.package.size()));
}

TEST_F(ChunkedPublishTest, WithoutLargeFilesThereIsNoIndex) {
  // The empty list runs the tool with its own default threshold, which even the 3 MiB file must
  // not reach.
  for (const auto& options :
       {std::vector<std::string>{"--chunk-threshold", "none"}, std::vector<std::string>{}}) {
    const Release release = publish(options.empty() ? "default" : "none", options);
    EXPECT_FALSE(release.index);
    // The keys must be missing altogether; a null or empty value would fail here.
    EXPECT_FALSE(release.manifest.contains("chunk_index_url"));
    EXPECT_FALSE(release.manifest.contains("chunk_index_size_bytes"));
    EXPECT_FALSE(release.manifest.contains("chunk_index_sha256"));
  }
}

TEST_F(ChunkedPublishTest, ChunkOptionsThatCanNotCutAreRefused) {
  // Each case sets one option and leaves the rest at their defaults. The first message shows this:
  // 3000 stands between a minimum of 8192 and a maximum of 131072 that the case didn't give.
  const struct {
    std::vector<std::string> options;
    const char* error;
  } cases[] = {
      {{"--chunk-average", "3000"}, "invalid chunk sizes 8192/3000/131072"},
      {{"--chunk-min", "64K"}, "they must grow from the minimum to the maximum"},
      {{"--chunk-threshold", "lots"}, "invalid --chunk-threshold \"lots\""},
      {{"--chunk-max", "1T"}, "invalid --chunk-max \"1T\""},
  };
  for (const auto& c : cases) {
    // Built here rather than through publish(), which expects exit code 0 and goes on to read the
    // package.
    std::vector<std::string> argv = {VM_PUBLISH_EXE, "game",
                                     "--source",     (folder_ / "game").string(),
                                     "--version",    "1.0.0",
                                     "--base-url",   "https://127.0.0.1:8443",
                                     "--out",        (folder_ / "refused").string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const RunResult result = test::run(argv);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace vm::tools_test
