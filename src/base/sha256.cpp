/*
 * Computes SHA-256 through OpenSSL's EVP interface. The digest context sits in a State that the
 * header only declares, so users of the class need no OpenSSL header. Data goes in through
 * successive update calls, then either finishHex or finishBytes is called, once, because
 * finalizing ends the context's use until it is initialized again.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <new>

namespace vm {

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free};
};

namespace {

// Fetched once for the process: naming the algorithm on every start makes the library look it up
// again, which costs more than digesting a small file.
const EVP_MD* sha256Algorithm() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // EVP_sha256 stands in when the fetch failed; the null is kept for the process, so the fetch is
  // not tried again.
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->context ||
      EVP_DigestInit_ex(state_->context.get(), sha256Algorithm(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(state_->context.get(), data, size);
}

std::string Sha256::finishHex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length);
  std::string hex;
  hex.reserve(2U * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first: byte 0x4F gives "4", then "f".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

std::array<unsigned char, 32> Sha256::finishBytes() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length);
  std::array<unsigned char, 32> bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return bytes;
}

}  // namespace vm
