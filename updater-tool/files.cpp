#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "unique_fd.h"

namespace vm::updater_tool {
namespace {

Result<std::size_t> readSome(int fd, std::span<char> buffer, const std::string& path) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(systemError("read", path, errno));
  }
}

int openForCreate(const std::string& path, mode_t mode) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}

}  // namespace

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  const std::string name = path.string();
  const UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(systemError("open", name, errno));
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    Result<std::size_t> got = readSome(fd.get(), buffer, name);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return content;
    content.append(buffer.data(), *got);
  }
}

Result<> writeWholeFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const std::string name = path.string();
  const UniqueFd fd(openForCreate(name, mode));
  if (!fd.valid()) return std::unexpected(systemError("open", name, errno));
  return writeAllTo(fd.get(), content.data(), content.size(), name);
}

Result<> copyFile(const std::filesystem::path& src, const std::filesystem::path& dst) {
  const std::string srcName = src.string();
  const std::string dstName = dst.string();
  const UniqueFd in(::open(srcName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(systemError("open", srcName, errno));
  const UniqueFd out(openForCreate(dstName, 0666));
  if (!out.valid()) return std::unexpected(systemError("open", dstName, errno));

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    Result<std::size_t> got = readSome(in.get(), buffer, srcName);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    Result<> written = writeAllTo(out.get(), buffer.data(), *got, dstName);
    if (!written) return written;
  }
}

void cleanupOldReleases(const std::filesystem::path& releasesDir, std::size_t keepCount) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(releasesDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec || names.size() <= keepCount) return;
  std::ranges::sort(names);  // byte order: std::string compares as unsigned char
  for (std::size_t i = 0; i < names.size() - keepCount; ++i) {
    removeAllQuietly(releasesDir / names[i]);
  }
}

bool pathExists(const std::filesystem::path& path) noexcept {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void makeDirsQuietly(const std::filesystem::path& dir) noexcept {
  (void)makeDirectories(dir, 0755);
}

}  // namespace vm::updater_tool
