/*
 * Finds the running program's executable by reading the /proc/self/exe link, which Linux keeps for
 * each process.
 */
#include <cerrno>
#include <filesystem>

#include "base/paths.h"

namespace vm {

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(systemError("readlink", "/proc/self/exe", ec.value()));
  return path;
}

}  // namespace vm
