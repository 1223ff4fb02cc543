#include "publish/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/paths.h"

namespace vm::publish {
namespace fs = std::filesystem;

Result<> createPublicFolder(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path at = fs::absolute(folder); !at.empty() && !fs::exists(at); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(systemError("mkdir", it->string(), errno));
    ::chmod(it->c_str(), 0755);
  }
  if (!fs::is_directory(folder)) return failf("not a folder: {}", folder.string());
  return {};
}

fs::path partialNameFor(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".partial");
}

Result<> movePublicFile(const fs::path& from, const fs::path& to) {
  if (::chmod(from.c_str(), 0644) != 0)
    return std::unexpected(systemError("chmod", from.string(), errno));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(from.c_str());
    return std::unexpected(systemError("rename", to.string(), error));
  }
  return {};
}

Result<> writePublicFile(const fs::path& path, std::string_view bytes) {
  const fs::path partial = partialNameFor(path);
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(systemError("open", partial.string(), errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(partial.c_str());
      return std::unexpected(systemError("write", partial.string(), error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(partial.c_str());
    return std::unexpected(systemError("close", partial.string(), error));
  }
  return movePublicFile(partial, path);
}

bool liesWithin(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const std::string innerPath = fs::weakly_canonical(fs::absolute(inner), ec).string();
  const std::string outerPath = fs::weakly_canonical(fs::absolute(outer), ec).string();
  return cleanPath(innerPath) == cleanPath(outerPath) || isStrictlyWithin(outerPath, innerPath);
}

}  // namespace vm::publish
