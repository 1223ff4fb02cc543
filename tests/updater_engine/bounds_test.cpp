/*
 * Checks the two ceilings an update derives from its manifest: how many bytes the files may unpack
 * to and how many the package download may take. A table of manifests runs through both functions,
 * so each row shows how one set of figures moves the two results differently.
 */
#include "updater/bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace vm::updater {
namespace {

// Has to stay a constant: the braces below narrow it to a signed field, which compiles only for
// constant values that fit.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Marks the size as given even when it is 0 or negative, so those rows test the figure itself.
FileEntry listed(std::int64_t bytes) {
  return FileEntry{.Path = "f", .SHA256 = "", .Bytes = bytes, .BytesGiven = true};
}

Manifest manifestOf(std::int64_t total, std::vector<FileEntry> files, std::int64_t package = 0) {
  Manifest manifest;
  manifest.TotalSizeBytes = total;
  manifest.Files = std::move(files);
  manifest.PackageSizeBytes = package;
  return manifest;
}

TEST(ReleaseBounds, WhatTheManifestDeclaresBoundsExtractionAndDownload) {
  constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Manifest manifest;
    std::optional<std::uint64_t> unpacked;
    std::int64_t download;
  };
  // Without a package size the download bound is twice the larger figure plus 256 MiB: total 1000
  // against listed 500 gives 2000 + 256 MiB, while unpacking stops at 500.
  const Case cases[] = {
      {"nothing declared", manifestOf(0, {}), std::nullopt, 256 * kMiB},
      {"total only", manifestOf(1000, {}), 1000, 2000 + 256 * kMiB},
      {"listed sizes only", manifestOf(0, {listed(300), listed(0)}), 300, 600 + 256 * kMiB},
      {"both: the smaller bounds the files, the larger the package",
       manifestOf(1000, {listed(300), listed(200)}), 500, 2000 + 256 * kMiB},
      {"a listed file without its size: the sum is not declared",
       manifestOf(1000, {listed(300),
                         FileEntry{.Path = "g", .SHA256 = "", .Bytes = 0, .BytesGiven = false}}),
       1000, 2000 + 256 * kMiB},
      {"negative figures count as none", manifestOf(-5, {listed(-1)}), std::nullopt, 256 * kMiB},
      {"the package size, when given, is the download's bound",
       manifestOf(1000, {listed(1000)}, 1234), 1000, 1234},
      {"figures near the top do not wrap", manifestOf(kInt64Max, {listed(kInt64Max), listed(1)}),
       static_cast<std::uint64_t>(kInt64Max), kInt64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeclaredReleaseBytes(c.manifest), c.unpacked);
    EXPECT_EQ(PackageByteLimit(c.manifest), c.download);
  }
}

}  // namespace
}  // namespace vm::updater
