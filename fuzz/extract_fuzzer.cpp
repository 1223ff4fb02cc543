// Unpacks arbitrary bytes as a release package into a private temporary directory and checks
// what the extraction promises: on failure nothing is left behind; on success the tree holds
// only plain files and directories, without setuid, setgid or sticky bits, and no more bytes than
// the limit it was given; and nothing is ever written beside the temporary directory (it sits
// deep in a private tree, so an entry that climbed out would land in a directory this harness
// watches).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "updater/extract.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDepth = 12;
// Small enough that an archive which declares more than it holds, or shares data between its
// entries, meets the bound on the fuzzer's inputs.
constexpr std::uint64_t kTotalLimit = 1024 * 1024;

struct Harness {
  fs::path root;     // holds the archive and the chain of watched directories
  fs::path tempDir;  // the system temporary directory the engine sees (TMPDIR)
  fs::path archive;

  Harness() {
    auto made = vm::makeTempDir("vaelmoor-fuzz-");
    if (!made) std::abort();
    root = *made;
    tempDir = root;
    for (int i = 0; i < kDepth; ++i) tempDir /= "d";
    fs::create_directories(tempDir);
    ::setenv("TMPDIR", tempDir.c_str(), 1);
    archive = root / "package.zip";
  }
  ~Harness() { vm::removeAllQuietly(root); }
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "extraction broke its promise: %s\n", what);
    __builtin_trap();
  }
}

// Every directory of the watched chain holds only the next link (and the root the archive).
void checkNothingBeside(const Harness& harness) {
  fs::path dir = harness.root;
  for (int i = 0; i <= kDepth; ++i) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const fs::path name = entry.path().filename();
      const bool expected = (i < kDepth && name == "d") || (i == 0 && name == "package.zip") ||
                            (i == kDepth && name.string().starts_with("vaelmoor-update-"));
      check(expected, "a file appeared outside the temporary directory");
    }
    dir /= "d";
  }
}

void checkTree(const fs::path& top) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    struct stat info {};
    check(::lstat(entry.path().c_str(), &info) == 0, "tree entry vanished");
    check(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode), "entry is neither file nor directory");
    check((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0, "special permission bit set");
    if (S_ISREG(info.st_mode)) total += static_cast<std::uint64_t>(info.st_size);
  }
  check(total <= kTotalLimit, "the tree holds more than the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  {
    std::ofstream out(harness.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto extracted = vm::updater::ExtractToTemp(harness.archive, {.totalBytes = kTotalLimit});
  checkNothingBeside(harness);
  if (extracted) {
    checkTree(*extracted);
    vm::removeAllQuietly(*extracted);
  } else {
    check(fs::is_empty(harness.tempDir), "a failed extraction left its directory behind");
  }
  return 0;
}
