#include "base/paths.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vm {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && isSeparator(path.front());
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += parts[i];
  }
  if (cleaned.empty()) cleaned.push_back('.');  // not = ".": GCC 12 -O2 warns falsely (-Wrestrict)
  return cleaned;
}

std::string joinLexical(std::string_view base, std::string_view relative) {
  if (relative.empty()) return cleanPath(base);
  if (base.empty()) return cleanPath(relative);
  std::string joined(base);
  joined += '/';
  joined += relative;
  return cleanPath(joined);
}

bool isStrictlyWithin(std::string_view dir, std::string_view target) {
  std::string prefix = cleanPath(dir);
  if (prefix != "/") prefix += '/';
  return target.size() > prefix.size() && target.starts_with(prefix);
}

Result<std::filesystem::path> makeTempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path tempRoot = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  std::string pattern = (tempRoot / std::string(prefix)).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(systemError("mkdtemp", pattern, errno));
  return std::filesystem::path(pattern);
}

void removeAllQuietly(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace vm
