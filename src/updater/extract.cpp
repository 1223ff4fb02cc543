/*
 * Unpacks zip archives and puts their files into an install directory in two phases: the archive
 * is unpacked into a WorkFolder, then moveTree carries that tree into place, by rename where it
 * can. Both staging functions make their folder inside the install directory, and one of them also
 * checks the files against a manifest. MoveIntoPlace checks no contents itself, so it must follow
 * a staging call that succeeded. Failures travel as Result values, and an early return destroys
 * the local WorkFolder, which removes whatever was unpacked so far.
 */
#include "updater/extract.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/zip.h"
#include "updater/verify.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;

// Reads the whole listing before returning, so moveTree can rename entries away without disturbing
// a directory scan still in progress.
Result<std::vector<std::string>> sortedNames(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator entry(dir, ec);
  if (ec) return std::unexpected(systemError("open", dir.string(), ec.value()));
  std::vector<std::string> names;
  // A failed increment turns `entry` into the end iterator, so the loop just stops; only the check
  // of `ec` after it tells an error from a finished listing.
  for (const fs::directory_iterator end; entry != end; entry.increment(ec)) {
    names.push_back(entry->path().filename().string());
  }
  if (ec) return std::unexpected(systemError("readdirent", dir.string(), ec.value()));
  std::sort(names.begin(), names.end());  // byte order
  return names;
}

// Moves the unpacked tree below `dir` into `installDir`, each directory before its contents.
Result<> moveTree(const fs::path& dir, const std::string& relative, const fs::path& installDir) {
  auto names = sortedNames(dir);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const fs::path path = dir / name;
    // `relative` is the slash-separated path from the top of the tree, empty there: "data" and
    // "a.bin" give "data/a.bin", joined to the same `installDir` at every depth.
    const std::string childRelative = relative.empty() ? name : relative + "/" + name;
    auto info = statusOf(path, Links::refuse);
    if (!info) return std::unexpected(info.error());
    const fs::path installPath = joinLexical(installDir.string(), childRelative);
    if (info->directory) {
      // A folder the install does not have yet arrives whole, in one rename.
      if (isMissing(installPath) && renameReplacing(path, installPath)) continue;
      // Reached when the folder is already installed or its rename failed. The two trees are then
      // merged entry by entry, so installed files that the staged tree lacks stay. The directory
      // must exist before its children are moved into it.
      if (auto made = makeDirectories(installPath, info->permissions); !made) return made;
      if (auto moved = moveTree(path, childRelative, installDir); !moved) return moved;
      continue;
    }
    // Any failed rename leads to the copy, and its own cause is dropped: the caller sees only what
    // the copy reports.
    if (!renameReplacing(path, installPath)) {
      if (auto copied = copyFile(path, installPath, info->permissions); !copied) return copied;
    }
  }
  return {};
}

}  // namespace

Result<> ExtractZip(const fs::path& archive, const fs::path& destination,
                    const zip::Limits& limits) {
  return zip::extractAll(archive, destination, limits);
}

Result<WorkFolder> ExtractToWorkFolder(const fs::path& archive, const zip::Limits& limits) {
  auto dir = WorkFolder::createTemp(product::kUpdateTempPrefix);
  if (!dir) return wrapf(dir.error(), "failed to create temp directory");
  // A failure removes the folder with the owner.
  if (auto extracted = ExtractZip(archive, dir->path(), limits); !extracted) {
    return std::unexpected(extracted.error());
  }
  return dir;
}

Result<fs::path> ExtractToTemp(const fs::path& archive, const zip::Limits& limits) {
  auto dir = ExtractToWorkFolder(archive, limits);
  if (!dir) return std::unexpected(dir.error());
  // After the handover the folder no longer deletes the directory when `dir` goes out of scope.
  return std::move(*dir).handOver();
}

namespace {

Result<WorkFolder> makeStagingFolder(const fs::path& installDir) {
  // On a first install this creates the install directory itself, which stays behind even if the
  // unpacking then fails.
  if (auto made = makeDirectories(installDir, 0755); !made) return std::unexpected(made.error());
  return WorkFolder::create(installDir, product::kGameInstallStagingPrefix);
}

Error contentsWrong(Error cause) {
  return Error::wrap("extracted files verification failed", std::move(cause),
                     &kReleaseContentsWrong);
}

}  // namespace

Result<WorkFolder> StageInstall(const fs::path& archive, const fs::path& installDir,
                                const zip::Limits& limits) {
  auto dir = makeStagingFolder(installDir);
  if (!dir) return std::unexpected(dir.error());
  if (auto extracted = ExtractZip(archive, dir->path(), limits); !extracted) {
    return std::unexpected(extracted.error());
  }
  return dir;
}

Result<WorkFolder> StageVerifiedRelease(const fs::path& archive, const fs::path& installDir,
                                        const Manifest& manifest, const zip::Limits& limits,
                                        std::function<bool()> cancelled) {
  auto dir = makeStagingFolder(installDir);
  if (!dir) return std::unexpected(dir.error());
  // The same `check` serves both steps: its hook sees files as they are written, and checkRest()
  // runs after the last one, so it must outlive the extraction.
  WrittenReleaseCheck check(dir->path(), manifest);
  zip::Options options;
  options.limits = limits;
  options.cancelled = std::move(cancelled);
  // The check's own failures are told apart from the unpacking's by their tag.
  options.fileWritten = [hook = check.hook()](const std::string& path,
                                              const std::string& sha256) -> Result<> {
    if (auto agreed = hook(path, sha256); !agreed) {
      return std::unexpected(contentsWrong(std::move(agreed.error())));
    }
    return {};
  };
  if (auto written = zip::extract(archive, dir->path(), options); !written) {
    return std::unexpected(written.error());
  }
  // The hook runs only for files the archive holds, so a listed file that is absent from it can
  // come to light only here.
  if (auto verified = check.checkRest(); !verified) {
    return std::unexpected(contentsWrong(std::move(verified.error())));
  }
  return dir;
}

Result<> MoveIntoPlace(const WorkFolder& staged, const fs::path& installDir) {
  return moveTree(staged.path(), "", installDir);
}

Result<> AtomicFileSwap(const fs::path& archive, const fs::path& installDir,
                        const zip::Limits& limits) {
  auto staged = StageInstall(archive, installDir, limits);
  if (!staged) return std::unexpected(staged.error());
  // `staged` lives until the move has returned; its destructor then clears what is left, such as
  // the emptied directories of merged folders.
  return MoveIntoPlace(*staged, installDir);
}

Result<> copyFile(const fs::path& source, const fs::path& target, mode_t permissions) {
  // A target that already existed would keep its old bits; the file being moved must arrive
  // with its own, as it would by rename.
  if (auto copied = copyWholeFile(source, target, FileMode::exactly(permissions)); !copied) {
    return copied;
  }
  // The source goes only once the copy is known to be whole.
  std::error_code ec;
  // remove() returns false without an error when the source is already gone, which counts as
  // success. On a real error the finished target stays, so both files exist.
  if (!fs::remove(source, ec) && ec) {
    return std::unexpected(systemError("remove", source.string(), ec.value()));
  }
  return {};
}

}  // namespace vm::updater
