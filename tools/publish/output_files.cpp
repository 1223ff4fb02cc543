/*
 * Creates the folders and files of the published tree with fixed modes. Files take shape under a
 * hidden name in their own folder and are then renamed, so readers see the old content or the new.
 */
#include "publish/output_files.h"

#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace vm::publish {
namespace fs = std::filesystem;
namespace {

// Bits of everything published: any web server may read the files and walk the folders.
constexpr mode_t kPublicFileMode = 0644;
constexpr fs::perms kPublicFolderMode = fs::perms(0755);

}  // namespace

Result<> createPublicFolder(const fs::path& folder) {
  std::vector<fs::path> missing;
  // Collects missing folders from the deepest up. With only /srv present, /srv/out/game gives
  // game, then out; the loop below runs backwards and makes out first.
  for (fs::path at = fs::absolute(folder); !at.empty() && !fs::exists(at); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    fs::create_directory(*it, ec);
    if (ec && ec != std::errc::file_exists)
      return std::unexpected(systemError("mkdir", it->string(), ec.value()));
    // Set explicitly because the process's umask can take bits away from a newly made folder.
    fs::permissions(*it, kPublicFolderMode, ec);
  }
  if (!fs::is_directory(folder)) return failf("not a folder: {}", folder.string());
  return {};
}

fs::path partialNameFor(const fs::path& path) {
  // "site/a.zip" becomes "site/.a.zip.partial"; staying in the same folder keeps the later rename
  // within one file system.
  return path.parent_path() / ("." + path.filename().string() + ".partial");
}

Result<> movePublicFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Done before the rename, so the file never stands under its public name with another mode.
  fs::permissions(from, fs::perms(kPublicFileMode), ec);
  if (ec) return std::unexpected(systemError("chmod", from.string(), ec.value()));
  if (auto moved = renameReplacing(from, to); !moved) {
    fs::remove(from, ec);
    return moved;
  }
  return {};
}

Result<> writePublicFile(const fs::path& path, std::string_view bytes) {
  return replaceWholeFile(path, bytes, FileMode::exactly(kPublicFileMode), partialNameFor(path));
}

bool liesWithin(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const std::string innerPath = fs::weakly_canonical(fs::absolute(inner), ec).string();
  const std::string outerPath = fs::weakly_canonical(fs::absolute(outer), ec).string();
  return cleanPath(innerPath) == cleanPath(outerPath) || isStrictlyWithin(outerPath, innerPath);
}

}  // namespace vm::publish
