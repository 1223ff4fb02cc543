// Updates and repairs of large files that fetch only the chunks the installed copy lacks, from
// releases written by the real publisher and served by the loopback test host.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/content_chunker.h"
#include "base/paths.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/test_web_host.h"
#include "updater/chunk_index.h"
#include "updater/manager.h"
#include "updater_manager/range_requests.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using test::bytesAskedFor;
using namespace std::chrono_literals;
using test::LogCursor;
using test::readFile;
using test::Route;
using test::TestWebHost;
using test::writeFile;
using ::testing::HasSubstr;

constexpr Timings kFast{.tick = 10ms, .stallLimit = 2s, .backoffUnit = 10ms};
constexpr chunking::ChunkSizes kSmallChunks{2048, 8192, 32768};
constexpr const char* kPack = "data/world.pak";
constexpr const char* kOtherPack = "data/sounds.pak";
constexpr std::size_t kPackBytes = 3 << 20;
// The end of the package the launcher reads first: its directory and end records.
constexpr std::uint64_t kTailBytes = 22 + 0xFFFF + 20 + 56;

const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new test::LogDirectory);

// Like a game's pack file: stretches of noise (compressed textures) between stretches of
// repetitive text (tables and scripts).
std::string packContent(std::uint32_t seed, std::size_t size) {
  std::mt19937 random(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string word;
    for (auto n = 3 + random() % 7; n > 0; --n) word += static_cast<char>('a' + random() % 26);
    words.push_back(word);
  }
  std::string bytes;
  while (bytes.size() < size) {
    for (int i = 0; i < 16 * 1024; ++i) bytes += static_cast<char>(random() & 0xFF);
    for (int i = 0; i < 4000; ++i) bytes += words[random() % words.size()] + ' ';
  }
  bytes.resize(size);
  return bytes;
}

struct Game {
  std::string version;
  std::map<std::string, std::string> files;
};

Game firstGame() {
  return {"1.0.0",
          {{kPack, packContent(1, kPackBytes)},
           {kOtherPack, test::randomBytes(4 << 20, 2)},
           {"bin/vaelmoor", "game executable"}}};
}

// The game with its pack changed in three places: bytes replaced, inserted and deleted (new
// bytes for every version).
Game patchedGame(const Game& from, std::string version) {
  Game next = from;
  const auto seed = static_cast<std::uint32_t>(std::hash<std::string>{}(version));
  next.version = std::move(version);
  std::string& pack = next.files[kPack];
  pack.replace(500 * 1024, 4096, test::randomBytes(4096, seed));
  pack.insert(1536 * 1024, test::randomBytes(3000, seed + 1));
  pack.erase(2560 * 1024, 5000);
  return next;
}

// What the publisher wrote for one version, as the host serves it.
struct Published {
  std::string package;
  std::string index;
  nlohmann::json manifest;
  chunks::ChunkIndex parsedIndex;
  std::string packagePath;
  std::string indexPath;
};

class ChunkUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = *makeTempDir("vaelmoor-test-");
    install_ = root_ / "install";
    tmpOverride_.emplace(root_ / "tmp");
    fs::create_directories(install_);
    installed_ = firstGame();
    publish(installed_);
    ASSERT_TRUE(manager().PerformUpdate(nullptr, nullptr, nullptr));
    host_.clearRequests();
  }
  void TearDown() override {
    tmpOverride_.reset();
    removeAllQuietly(root_);
  }

  // Publishes `game` with the real publisher (files from 1 MiB on chunked) and serves it;
  // `change` may alter the manifest, the index's route or the package's first.
  void publish(const Game& game,
               const std::function<void(nlohmann::json&, Route&, Route&)>& change = {}) {
    const fs::path source = root_ / ("source-" + game.version);
    const fs::path out = root_ / ("site-" + game.version);
    for (const auto& [path, bytes] : game.files) writeFile(source / path, bytes);
    const auto published =
        test::run({VM_PUBLISH_EXE, "game", "--source", source.string(), "--version", game.version,
                   "--base-url", host_.httpUrl(""), "--out", out.string(), "--chunk-threshold",
                   "1M", "--chunk-min", "2K", "--chunk-average", "8K", "--chunk-max", "32K"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    last_.packagePath = fmt::format("/downloads/game/Vaelmoor-{}.zip", game.version);
    last_.indexPath = fmt::format("/downloads/game/Vaelmoor-{}.chunks", game.version);
    last_.package = readFile(out / last_.packagePath.substr(1));
    last_.index = readFile(out / last_.indexPath.substr(1));
    last_.manifest = nlohmann::json::parse(readFile(out / "downloads/version.json"));
    last_.parsedIndex = *chunks::ParseIndex(last_.index);
    Route route{.body = last_.package};
    Route index{.body = last_.index};
    if (change) change(last_.manifest, index, route);
    host_.set(last_.packagePath, route);
    host_.set(last_.indexPath, index);
    host_.serve("/downloads/version.json", last_.manifest.dump());
  }

  Manager manager() const {
    auto config = std::make_shared<config::Config>();
    config->InstallDir = install_.string();
    config->VersionURL = host_.httpUrl("/downloads/version.json");
    return Manager(config, kFast);
  }

  std::uint64_t packageBytesFetched() const {
    std::uint64_t total = 0;
    for (const auto& request : host_.requestsFor(last_.packagePath)) {
      total += bytesAskedFor(request, last_.package.size());
    }
    return total;
  }
  const chunks::IndexedFile& indexed(std::string_view path) const {
    return *std::ranges::find(last_.parsedIndex.files, path, &chunks::IndexedFile::path);
  }
  // The compressed bytes of the new file's chunks that `old` does not hold, each counted once.
  std::uint64_t changedChunkBytes(std::string_view path, const std::string& old) const {
    std::set<std::pair<chunks::ChunkDigest, std::uint32_t>> held;
    std::span rest(reinterpret_cast<const unsigned char*>(old.data()), old.size());
    while (!rest.empty()) {
      const std::size_t length = chunking::chunkLength(kSmallChunks, rest);
      held.insert({chunks::DigestOf(rest.first(length)), static_cast<std::uint32_t>(length)});
      rest = rest.subspan(length);
    }
    std::uint64_t total = 0;
    for (const chunks::IndexedChunk& chunk : indexed(path).chunks) {
      if (held.insert({chunk.digest, chunk.length}).second) total += chunk.compressedLength;
    }
    return total;
  }

  void expectInstalled(const Game& game) const {
    for (const auto& [path, content] : game.files) {
      EXPECT_TRUE(readFile(install_ / path) == content) << path << " differs";
    }
  }
  void expectNoWorkLeft() const {
    for (const std::string& name : test::entryNames(install_)) {
      EXPECT_FALSE(name.starts_with(".vaelmoor-install-")) << name;
      EXPECT_NE(name, ".vminstalling");
    }
    EXPECT_FALSE(fs::exists(install_ / ".vaelmoor-download"));
  }

  TestWebHost host_;
  fs::path root_;
  fs::path install_;
  std::optional<test::TmpDirOverride> tmpOverride_;
  Game installed_;
  Published last_;
};

TEST_F(ChunkUpdateTest, UpdateFetchesOnlyTheChunksTheInstalledCopyLacks) {
  const Game next = patchedGame(installed_, "1.1.0");
  publish(next);
  const LogCursor log;
  std::int64_t lastDone = 0;
  std::int64_t lastTotal = 0;

  auto updated = manager().PerformUpdate(
      [&](std::int64_t done, std::int64_t total, double) {
        lastDone = done;
        lastTotal = total;
      },
      nullptr, nullptr);

  ASSERT_TRUE(updated) << updated.error().text();
  expectInstalled(next);
  EXPECT_EQ(manager().GetCurrentVersion(), "1.1.0");
  const std::uint64_t changed = changedChunkBytes(kPack, installed_.files.at(kPack));
  const std::uint64_t entry = indexed(kPack).compressedSize;
  // Three small changes: a few chunks of a file of hundreds.
  EXPECT_LT(changed * 10, entry);
  const std::uint64_t fetched = packageBytesFetched();
  EXPECT_LE(fetched, kTailBytes + changed * 5 / 4 + 3 * 16 * 1024) << "changed " << changed;
  // Progress counts what came over the network for the chunks, not the file's size.
  EXPECT_EQ(lastDone, lastTotal);
  EXPECT_GE(static_cast<std::uint64_t>(lastTotal), changed);
  EXPECT_LE(static_cast<std::uint64_t>(lastTotal), fetched);
  EXPECT_EQ(host_.requestsFor(last_.indexPath).size(), 1u);
  EXPECT_THAT(log.added(), HasSubstr("Patched 1 of them from their installed copies"));
  expectNoWorkLeft();
}

TEST_F(ChunkUpdateTest, RepairOfADamagedBlockFetchesAChunkOrTwo) {
  std::string damaged = installed_.files.at(kPack);
  damaged.replace(1024 * 1024, 4096, std::string(4096, 'x'));
  writeFile(install_ / kPack, damaged);
  const LogCursor log;

  auto repaired = manager().RepairInstallation(nullptr);

  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(*repaired);
  expectInstalled(installed_);
  std::uint32_t largest = 0;
  for (const chunks::IndexedChunk& chunk : indexed(kPack).chunks)
    largest = std::max(largest, chunk.compressedLength);
  // The chunks the block touches, and one more where the damaged copy's cuts found their way
  // back, with the gaps a merge may fetch between them.
  EXPECT_LE(packageBytesFetched(), kTailBytes + 3 * largest + 2 * 16 * 1024);
  EXPECT_THAT(log.added(), HasSubstr("Patched 1 of them"));
  expectNoWorkLeft();
}

// A cancel once the index has come ends the update while the installed copy is read, before
// anything is fetched or written.
TEST_F(ChunkUpdateTest, CancelDuringTheChunkScanLeavesTheInstallAsItWas) {
  publish(patchedGame(installed_, "1.1.0"));

  auto updated = manager().PerformUpdate(
      nullptr, nullptr, [&] { return !host_.requestsFor(last_.indexPath).empty(); });

  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().is(kDownloadCancelled)) << updated.error().text();
  expectInstalled(installed_);
  EXPECT_EQ(manager().GetCurrentVersion(), "1.0.0");
  for (const auto& request : host_.requestsFor(last_.packagePath)) {
    // Only the end of the package, for its directory.
    EXPECT_EQ(bytesAskedFor(request, 0), std::min<std::uint64_t>(kTailBytes, last_.package.size()));
  }
  for (const std::string& name : test::entryNames(install_)) {
    EXPECT_FALSE(name.starts_with(".vaelmoor-install-")) << name;
  }
}

// Any doubt about the chunks sends the file to its whole entry (or the whole package), with the
// reason in the log, and what is installed is always the published file.
TEST_F(ChunkUpdateTest, EveryDoubtFallsBackWithItsReasonLogged) {
  struct Case {
    const char* name;
    std::function<void(ChunkUpdateTest&, nlohmann::json&, Route&, Route&)> change;
    std::string logged;
    bool wholeEntry = true;  // the pack's whole entry comes (else the whole package)
  };
  const auto resign = [](nlohmann::json& manifest, const std::string& index) {
    manifest["chunk_index_size_bytes"] = index.size();
    manifest["chunk_index_sha256"] = test::sha256Hex(index);
  };
  using Edit = std::function<void(chunks::IndexedFile & pack, std::size_t changed)>;
  // The index re-serialised after `edit` of the pack's record, with the manifest vouching for it;
  // `changed` is the first chunk of the pack the installed copy lacks (the first change lies at
  // 500 KiB, where no chunk of the old file ends).
  const auto lyingIndex = [resign](Edit edit) {
    return [resign, edit](ChunkUpdateTest& test, nlohmann::json& manifest, Route& index, Route&) {
      chunks::ChunkIndex lied = test.last_.parsedIndex;
      auto& pack = *std::ranges::find(lied.files, kPack, &chunks::IndexedFile::path);
      std::size_t changed = 0;
      while (pack.chunks[changed].offset + pack.chunks[changed].length <= 500 * 1024) ++changed;
      edit(pack, changed);
      index.body = chunks::SerialiseIndex(lied);
      resign(manifest, index.body);
    };
  };
  const std::vector<Case> cases = {
      {"index missing on the host",
       [](ChunkUpdateTest&, nlohmann::json&, Route& index, Route&) { index.status = 404; },
       "Not using the chunk index: the chunk index could not be fetched"},
      {"index that does not match its digest",
       [](ChunkUpdateTest&, nlohmann::json&, Route& index, Route&) { index.body.back() ^= 1; },
       "Not using the chunk index: the chunk index does not match the manifest"},
      {"index declared past its cap",
       [](ChunkUpdateTest&, nlohmann::json& manifest, Route&, Route&) {
         manifest["chunk_index_size_bytes"] = 1LL << 40;
       },
       "Not using the chunk index: the chunk index declares 1099511627776 bytes, past its cap"},
      {"chunks that run past the file",
       lyingIndex([](chunks::IndexedFile& pack, std::size_t) { pack.chunks.front().length += 1; }),
       "of data/world.pak runs past the file or its entry"},
      {"a chunk whose digest lies", lyingIndex([](chunks::IndexedFile& pack, std::size_t changed) {
         pack.chunks[changed].digest[0] ^= 1;
       }),
       "does not match its digest"},
      {"a chunk whose compressed bytes end elsewhere",
       lyingIndex([](chunks::IndexedFile& pack, std::size_t changed) {
         pack.chunks[changed].compressedLength -= 100;
         pack.chunks[changed + 1].compressedLength += 100;
       }),
       "inflates to"},
      {"an entry the index places elsewhere",
       lyingIndex([](chunks::IndexedFile& pack, std::size_t) { pack.dataOffset += 1; }),
       "Fetching the whole entry of data/world.pak: the chunk index puts its data at"},
      {"no installed copy to patch",
       [](ChunkUpdateTest& test, nlohmann::json&, Route&, Route&) {
         fs::remove(test.install_ / kPack);
       },
       "Fetching the whole entry of data/world.pak: there is no installed copy to patch"},
      {"a host without ranges",
       [](ChunkUpdateTest&, nlohmann::json&, Route&, Route& package) {
         package.honourRanges = false;
       },
       "Fetching the whole package:", false},
  };
  int version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Game next = patchedGame(installed_, fmt::format("1.{}.0", version++));
    publish(next, [&](nlohmann::json& manifest, Route& index, Route& package) {
      c.change(*this, manifest, index, package);
    });
    host_.clearRequests();
    const LogCursor log;

    auto updated = manager().PerformUpdate(nullptr, nullptr, nullptr);

    ASSERT_TRUE(updated) << updated.error().text();
    expectInstalled(next);
    EXPECT_THAT(log.added(), HasSubstr(c.logged));
    EXPECT_THAT(log.added(), ::testing::Not(HasSubstr("Patched")));
    if (c.wholeEntry) {
      EXPECT_GE(packageBytesFetched(), indexed(kPack).compressedSize);
      EXPECT_LT(packageBytesFetched(), last_.package.size());
    }
    expectNoWorkLeft();
    installed_ = next;
  }
}

}  // namespace
}  // namespace vm::updater
