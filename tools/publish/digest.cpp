/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, over pieces of memory or over a whole
 * file. Constructing the object starts the digest, update extends it and finishHex closes it, so
 * one object yields one digest.
 */
#include "publish/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

namespace vm::publish {

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(state_->context.get(), data, size);
}

std::string Sha256::finishHex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length);
  std::string hex;
  hex.reserve(2 * length);
  // Two digits for each byte, leading zero kept: the byte 10 becomes "0a", and the 32 bytes of a
  // SHA-256 give 64 digits.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> sha256OfFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(systemError("open", path.string(), errno));
  Sha256 digest;
  std::array<char, 64 * 1024> buffer{};
  while (file) {
    file.read(buffer.data(), buffer.size());
    // The last read usually stops short and sets the stream's fail bit, so only gcount bytes of
    // the buffer belong to the file.
    digest.update(buffer.data(), static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) return std::unexpected(systemError("read", path.string(), errno));
  return digest.finishHex();
}

}  // namespace vm::publish
