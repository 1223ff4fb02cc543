/*
 * Checks the updater's SHA-256 code at three levels: the digest text of one file, its comparison
 * with an expected digest, and the walk over a manifest's file list. Each test writes real files
 * into a fresh temporary directory and compares results or error texts. The last test repeats a
 * parallel walk to show that its answer does not depend on thread timing.
 */
#include "updater/verify.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/paths.h"
#include "support/test_files.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// Digests of zero bytes and of "abc", in lower case because the comparison is by exact text.
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT_TRUE leaves SetUp on failure, so the result is dereferenced only when it holds a
    // path.
    auto made = makeTempDir("vaelmoor-test-");
    ASSERT_TRUE(made);
    dir = *made;
  }
  void TearDown() override { removeAllQuietly(dir); }
  fs::path dir;
};

TEST_F(Verify, DigestTextOfSmallAndMultiBlockFiles) {
  writeFile(dir / "empty", "");
  writeFile(dir / "abc", "abc");
  // 196625 bytes: three runs of 64 KiB plus 17, so reading in blocks of that size must also handle
  // a short last one.
  std::string large(3 * 64 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power-of-two block, so blocks
  // dropped, repeated or swapped would change the digest.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  writeFile(dir / "large", large);
  unsigned char expected[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(large.data()), large.size(), expected);
  std::string expectedText;
  // Two digits per byte keep leading zeros: 0x0a must become "0a", not "a".
  for (unsigned char byte : expected) expectedText += fmt::format("{:02x}", byte);

  EXPECT_EQ(ComputeFileSHA256(dir / "empty").value(), kEmptyDigest);
  EXPECT_EQ(ComputeFileSHA256(dir / "abc").value(), kAbcDigest);
  EXPECT_EQ(ComputeFileSHA256(dir / "large").value(), expectedText);
}

TEST_F(Verify, FileDigestComparedByteForByte) {
  writeFile(dir / "abc", "abc");
  EXPECT_TRUE(VerifyFileSHA256(dir / "abc", kAbcDigest));
  std::string upper = kAbcDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same digest value in upper case must still be refused, and the error quotes both spellings
  // unchanged.
  auto mismatch = VerifyFileSHA256(dir / "abc", upper);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(),
            fmt::format("SHA256 mismatch: expected {}, got {}", upper, kAbcDigest));

  auto missing = VerifyFileSHA256(dir / "nope", kAbcDigest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("failed to open file: open "));
  // A directory gets past the open and fails at the read, hence the different prefix.
  auto directory = ComputeFileSHA256(dir);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().text().starts_with("failed to read file: "));
}

TEST_F(Verify, ManifestFilesEachCheckedOnceInOrder) {
  const fs::path base = dir / "game";
  writeFile(base / "bin" / "game", "abc");
  writeFile(base / "empty.dat", "");
  writeFile(base / "blocker", "a file where a directory is expected");

  auto entry = [](std::string path, std::string digest) {
    return FileEntry{std::move(path), std::move(digest), 0};
  };
  struct Case {
    const char* name;
    std::vector<FileEntry> files;
    std::string expected;  // empty: passes; else the whole error text or its beginning
  };
  // Paths are judged by where they end up: "bin/..\..\game/bin/game" leaves the base and returns,
  // so it passes, while "bin/.." resolves to the base itself and is refused. In the missing-file
  // case the second entry is also bad, so the expected text proves the first failure wins.
  // "blocker/x" lies beneath a regular file, which counts as a failed open rather than a missing
  // file.
  const Case cases[] = {
      {"empty list", {}, ""},
      {"both separators, dot parts, repeated entries",
       {entry("bin/game", kAbcDigest), entry("bin\\game", kAbcDigest),
        entry("./bin/../bin/game", kAbcDigest), entry("empty.dat", kEmptyDigest)},
       ""},
      {"missing file stops the walk",
       {entry("bin/missing.pak", kAbcDigest), entry("../../etc/passwd", kAbcDigest)},
       "file missing: bin/missing.pak"},
      {"wrong digest",
       {entry("empty.dat", kAbcDigest)},
       fmt::format("verification failed for empty.dat: SHA256 mismatch: expected {}, got {}",
                   kAbcDigest, kEmptyDigest)},
      {"directory never passes", {entry("bin", kEmptyDigest)}, "verification failed for bin: "},
      {"unopenable",
       {entry("blocker/x", kEmptyDigest)},
       "verification failed for blocker/x: failed to open file: "},
      {"climbs out",
       {entry("../outside", kEmptyDigest)},
       "verification failed for ../outside: invalid file path: ../outside"},
      {"leaves and comes back in", {entry("bin/..\\..\\game/bin/game", kAbcDigest)}, ""},
      {"names the base itself",
       {entry("bin/..", kEmptyDigest)},
       "verification failed for bin/..: invalid file path: bin/.."},
  };
  // This file exists and matches the digest given for "../outside", so only the path check can
  // reject that entry.
  writeFile(dir / "outside", "");
  for (const Case& c : cases) {
    Manifest manifest;
    manifest.Files = c.files;
    auto verified = VerifyManifestFiles(base, manifest);
    if (c.expected.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().text();
    } else {
      ASSERT_FALSE(verified) << c.name;
      // Compares only the beginning, since some expected texts stop before the detail that
      // follows.
      EXPECT_TRUE(verified.error().text().starts_with(c.expected))
          << c.name << ": " << verified.error().text();
    }
  }
  Manifest none;
  // With no entries to check, even a base directory that was never created passes.
  EXPECT_TRUE(VerifyManifestFiles(dir / "empty-and-absent", none));
}

// Files are read on several threads; the failure reported is still the first in manifest order.
TEST_F(Verify, ManyFilesReportTheFirstFailureInManifestOrder) {
  const fs::path base = dir / "game";
  Manifest manifest;
  for (int i = 0; i < 64; ++i) {
    const std::string path = fmt::format("data/{:02}.pak", i);
    writeFile(base / path, "abc");
    manifest.Files.push_back(FileEntry{path, kAbcDigest, 0});
  }
  // Establishes that all 64 files pass before three are spoiled.
  ASSERT_TRUE(VerifyManifestFiles(base, manifest));
  // Entry 50 is missing and has nothing to hash, so its failure can surface before that of 20, yet
  // 20 must be reported.
  fs::remove(base / "data/50.pak");
  writeFile(base / "data/20.pak", "");
  writeFile(base / "data/33.pak", "");
  // Several runs give the threads a chance to finish in different orders.
  for (int run = 0; run < 5; ++run) {
    auto verified = VerifyManifestFiles(base, manifest);
    ASSERT_FALSE(verified);
    EXPECT_EQ(
        verified.error().text(),
        fmt::format("verification failed for data/20.pak: SHA256 mismatch: expected {}, got {}",
                    kAbcDigest, kEmptyDigest));
  }
}

}  // namespace
}  // namespace vm::updater
