/*
 * Cleans, joins and compares paths as text, and makes and removes temporary directories. The path
 * functions feed one or two strings into a CleanParts, each string with its own separator rule,
 * and read the result back joined with "/". The collected parts are views into those strings, so
 * the strings must outlive the collector.
 */
#include "base/paths.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vm {
namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}
bool isSlash(char c) {
  return c == '/';
}

// The parts of a path being cleaned, with "." dropped and ".." resolved as they arrive.
class CleanParts {
 public:
  explicit CleanParts(bool rooted) : rooted_(rooted) {}

  // Adds the parts of `path`, split wherever `separates` says.
  void add(std::string_view path, bool (*separates)(char)) {
    std::size_t start = 0;
    // Runs once more when `start` equals the size, so an empty path or a trailing separator yields
    // an empty part, which addPart drops.
    while (start <= path.size()) {
      std::size_t end = start;
      while (end < path.size() && !separates(path[end])) ++end;
      addPart(path.substr(start, end - start));
      start = end + 1;
    }
  }

  std::string joined() const {
    std::string cleaned = rooted_ ? "/" : "";
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) cleaned += '/';
      cleaned += parts_[i];
    }
    if (cleaned.empty())
      cleaned.push_back('.');  // not = ".": GCC 12 -O2 warns falsely (-Wrestrict)
    return cleaned;
  }

 private:
  void addPart(std::string_view part) {
    if (part == "..") {
      // A ".." with nothing left to cancel is kept in a relative path and dropped in a rooted one:
      // "a/../../b" becomes "../b", while "/a/../../b" becomes "/b".
      if (!parts_.empty() && parts_.back() != "..") {
        parts_.pop_back();
      } else if (!rooted_) {
        parts_.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts_.push_back(part);
    }
  }

  bool rooted_;
  std::vector<std::string_view> parts_;
};

}  // namespace

std::string cleanPath(std::string_view path) {
  CleanParts parts(!path.empty() && isSeparator(path.front()));
  parts.add(path, isSeparator);
  return parts.joined();
}

std::string resolveFrom(std::string_view folder, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  CleanParts parts(folder.starts_with('/'));
  parts.add(folder, isSlash);
  parts.add(path, isSlash);
  return parts.joined();
}

std::string joinLexical(std::string_view base, std::string_view relative) {
  if (base.empty()) return cleanPath(relative);
  CleanParts parts(base.starts_with('/'));
  parts.add(base, isSlash);
  parts.add(relative, isSeparator);
  return parts.joined();
}

bool isStrictlyWithin(std::string_view dir, std::string_view target) {
  CleanParts parts(dir.starts_with('/'));
  parts.add(dir, isSlash);
  std::string prefix = parts.joined();
  // The added separator keeps "/a/bc" from counting as below "/a/b"; the root already ends in one.
  // `target` is compared as it stands, so it must already be clean.
  if (prefix != "/") prefix += '/';
  return target.size() > prefix.size() && target.starts_with(prefix);
}

Result<std::filesystem::path> makeTempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path tempRoot = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  // mkdtemp needs six trailing X characters and writes the chosen name over them in `pattern`,
  // which is then the path returned.
  std::string pattern = (tempRoot / std::string(prefix)).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(systemError("mkdtemp", pattern, errno));
  return std::filesystem::path(pattern);
}

void removeAllQuietly(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace vm
