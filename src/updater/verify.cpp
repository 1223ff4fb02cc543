#include "updater/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "base/paths.h"

namespace vm::updater {
namespace {

constexpr std::size_t kHashBlock = 64 * 1024;

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }  // read-only: a failure to close changes nothing
};

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hexDigits(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2U);
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

Result<std::string> ComputeFileSHA256(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return wrapf(systemError("open", path.string(), errno), "failed to open file");
  const FileCloser closer{fd};

  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("failed to start SHA-256");
  }
  std::array<unsigned char, kHashBlock> block{};
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return wrapf(systemError("read", path.string(), errno), "failed to read file");
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return fail("failed to finish SHA-256");
  }
  return hexDigits(digest.data(), length);
}

Result<> VerifyFileSHA256(const std::filesystem::path& path, std::string_view expected) {
  auto actual = ComputeFileSHA256(path);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != expected) return failf("SHA256 mismatch: expected {}, got {}", expected, *actual);
  return {};
}

Result<> VerifyManifestFiles(const std::filesystem::path& baseDir, const Manifest& manifest) {
  std::error_code ec;
  const std::filesystem::path anchored = std::filesystem::absolute(baseDir, ec);
  const std::string base = (ec ? baseDir : anchored).string();
  for (const FileEntry& entry : manifest.Files) {
    const std::string target = joinLexical(base, entry.Path);
    if (!isStrictlyWithin(base, target)) {
      return wrapf(Error(fmt::format("invalid file path: {}", entry.Path)),
                   "verification failed for {}", entry.Path);
    }
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0 && errno == ENOENT) {
      return failf("file missing: {}", entry.Path);
    }
    if (auto verified = VerifyFileSHA256(target, entry.SHA256); !verified) {
      return wrapf(verified.error(), "verification failed for {}", entry.Path);
    }
  }
  return {};
}

}  // namespace vm::updater
