#include "digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "unique_fd.h"

namespace vm::updater_tool {

Result<std::string> sha256OfFile(const std::filesystem::path& path) {
  const std::string name = path.string();
  const UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(systemError("open", name, errno));

  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("sha256: could not start the digest");
  }
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", name, errno));
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);

  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<> verifySHA256(const std::filesystem::path& path, std::string_view expectedHash) {
  Result<std::string> actual = sha256OfFile(path);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != expectedHash)
    return failf("hash mismatch: expected {}, got {}", expectedHash, *actual);
  return {};
}

}  // namespace vm::updater_tool
