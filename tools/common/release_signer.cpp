/*
 * Converts Ed25519 keys between minisign's text forms and memory, and signs documents in
 * minisign's format. A key read from text has its header checked field by field and its two halves
 * compared before it is returned. The functions that check, generate or sign with keys start
 * libsodium first, while the two that write keys out only lay out bytes and encode them.
 */
#include "common/release_signer.h"

#include <sodium.h>

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"

namespace vm::tools {
namespace {

// The layout of a minisign secret key: algorithm "Ed", key-derivation algorithm ("Sc" for scrypt
// or two zero bytes for none), checksum algorithm "B2", the scrypt salt and two limits (zero when
// unencrypted), then the key id, the secret key and a checksum, these three encrypted under a
// password when there is one. Unencrypted keys carry a zero checksum that nothing reads.
constexpr std::size_t kProtectedAt = 6 + 32 + 8 + 8;
// The clear part is 6 + 32 + 8 + 8 = 54 bytes; with minisign's 8-byte key id the whole is 54 + 8 +
// 64 + 32 = 158.
constexpr std::size_t kSecretKeyFileBytes = kProtectedAt + sizeof(signature::KeyId) + 64 + 32;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// The static initializer runs once, even with several threads, so each entry point can call this
// freely.
void startSodium() {
  // Only fails where the system offers no randomness at all; signing then cannot work anyway.
  static const bool started = sodium_init() >= 0;
  if (!started) std::abort();
}

// The public half that the secret key holds must be the one its seed makes.
bool consistent(const SecretKey& key) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // Reads just the first 32 bytes of key.key, the seed; the result is compared with the last 32.
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.key.data());
  const bool same = std::equal(pk.begin(), pk.end(), key.key.begin() + 32);
  // `sk` is a full copy of the secret key, so it is wiped before the stack space is reused.
  sodium_memzero(sk.data(), sk.size());
  return same;
}

}  // namespace

Result<SecretKey> readSecretKey(std::string_view fileText) {
  startSodium();
  std::string_view line = fileText;
  // The comment line is optional: a bare base64 line is read as well.
  if (line.starts_with(kUntrustedPrefix)) {
    const std::size_t end = line.find('\n');
    line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  }
  // Whatever follows the key line is ignored. Without a newline, find gives npos and substr keeps
  // the rest.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto blob = signature::decodeBase64(line, kSecretKeyFileBytes);
  if (!blob) return fail("not a minisign secret key file");
  const std::span<unsigned char> bytes(*blob);
  if (bytes[0] != 'E' || bytes[1] != 'd' || bytes[4] != 'B' || bytes[5] != '2') {
    return fail("not a minisign Ed25519 secret key");
  }
  // Tested before the check for zero bytes, so that a password-protected key gets its own advice
  // and not the message about an unknown derivation.
  if (bytes[2] == 'S' && bytes[3] == 'c') {
    return fail(
        "the secret key is protected by a password; give an unencrypted copy "
        "(minisign -C removes the password, minisign -G -W makes an unencrypted key)");
  }
  if (bytes[2] != 0 || bytes[3] != 0) return fail("the secret key uses an unknown key derivation");
  SecretKey key;
  // Without a password these fields are stored in the clear and can be copied straight out: the id
  // at byte 54, the key right after it.
  std::copy_n(bytes.begin() + kProtectedAt, key.id.size(), key.id.begin());
  std::copy_n(bytes.begin() + kProtectedAt + key.id.size(), key.key.size(), key.key.begin());
  // Wiped before the consistency check, so the decoded bytes are gone whichever way that ends.
  sodium_memzero(blob->data(), blob->size());
  if (!consistent(key)) return fail("the secret key is damaged (its two halves do not match)");
  return key;
}

Result<SecretKey> loadSecretKey(const std::filesystem::path& file) {
  const Result<std::string> text = readWholeFile(file);
  if (!text) return failf("cannot read the secret key file {}", file.string());
  auto key = readSecretKey(*text);
  // Adds the file's path to the error, which readSecretKey cannot know.
  if (!key) return wrapf(key.error(), "secret key file {}", file.string());
  return key;
}

SecretKey generateSecretKey() {
  startSodium();
  SecretKey key;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_keypair(pk.data(), key.key.data());
  // The id is random and not derived from the key; in minisign it only tells a verifier which key
  // to use.
  randombytes_buf(key.id.data(), key.id.size());
  return key;
}

std::string publicKeyText(const SecretKey& key) {
  std::vector<unsigned char> blob{'E', 'd'};
  blob.insert(blob.end(), key.id.begin(), key.id.end());
  // Starts at byte 32 to leave out the seed, which must never reach the public text.
  blob.insert(blob.end(), key.key.begin() + 32, key.key.end());
  return signature::encodeBase64(blob);
}

std::string secretKeyFileText(const SecretKey& key) {
  std::vector<unsigned char> blob{'E', 'd', 0, 0, 'B', '2'};
  // Fills bytes 6 to 53, the salt and both limits, with zeros.
  blob.resize(kProtectedAt, 0);
  blob.insert(blob.end(), key.id.begin(), key.id.end());
  blob.insert(blob.end(), key.key.begin(), key.key.end());
  // Appends the zero checksum: 54 + 8 + 64 = 126 bytes grow to 158.
  blob.resize(kSecretKeyFileBytes, 0);
  std::string text = fmt::format("{}minisign encrypted secret key\n{}\n", kUntrustedPrefix,
                                 signature::encodeBase64(blob));
  // Only the binary copy is wiped; the returned text still holds the secret key, so the caller
  // must guard it.
  sodium_memzero(blob.data(), blob.size());
  return text;
}

std::string signDocument(const SecretKey& key, std::string_view document,
                         std::string_view trustedComment) {
  startSodium();
  // The maximum size is 64 bytes, which makes this the BLAKE2b-512 digest that the format signs in
  // place of the document.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(document.data()), document.size(),
                     nullptr, 0);
  // A capital 'D' marks a prehashed signature; "Ed" would tell a verifier that the document itself
  // was signed.
  std::vector<unsigned char> blob{'E', 'D'};
  blob.insert(blob.end(), key.id.begin(), key.id.end());
  std::array<unsigned char, signature::kSignatureBytes> documentSignature{};
  crypto_sign_detached(documentSignature.data(), nullptr, digest.data(), digest.size(),
                       key.key.data());
  blob.insert(blob.end(), documentSignature.begin(), documentSignature.end());

  // The second signature covers the first one's bytes followed by the comment, so a comment cannot
  // be moved to another signature or altered unnoticed.
  std::vector<unsigned char> commentMessage(documentSignature.begin(), documentSignature.end());
  commentMessage.insert(commentMessage.end(), trustedComment.begin(), trustedComment.end());
  std::array<unsigned char, signature::kSignatureBytes> commentSignature{};
  crypto_sign_detached(commentSignature.data(), nullptr, commentMessage.data(),
                       commentMessage.size(), key.key.data());

  // The file is read line by line, so trustedComment must not contain a newline.
  return fmt::format("{}signature from vm-publish, key {}\n{}\ntrusted comment: {}\n{}\n",
                     kUntrustedPrefix, signature::keyIdText(key.id), signature::encodeBase64(blob),
                     trustedComment, signature::encodeBase64(commentSignature));
}

}  // namespace vm::tools
