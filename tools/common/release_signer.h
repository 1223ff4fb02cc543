#pragma once

// Signing with a minisign secret key: what the publisher writes beside each manifest, in the form
// that both programs and `minisign -V` verify (see base/signature.h).

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/signature.h"

namespace vm::tools {

struct SecretKey {
  signature::KeyId id{};
  // The Ed25519 secret key as libsodium holds it: the 32-byte seed, then the public key.
  std::array<unsigned char, 64> key{};
};

// Reads a minisign secret key file in the unencrypted form that `minisign -G -W` writes (a
// password-protected key is refused with a note on how to get an unencrypted copy).
Result<SecretKey> readSecretKey(std::string_view fileText);
Result<SecretKey> loadSecretKey(const std::filesystem::path& file);

// A new random key pair.
SecretKey generateSecretKey();

// The key's public half as the base64 line of a minisign .pub file ("RW...").
std::string publicKeyText(const SecretKey& key);

// The unencrypted secret key file of `key`, as `minisign -G -W` writes it.
std::string secretKeyFileText(const SecretKey& key);

// A minisign signature file for `document`: prehashed (BLAKE2b-512) Ed25519, with
// `trustedComment` signed beside it.
std::string signDocument(const SecretKey& key, std::string_view document,
                         std::string_view trustedComment);

}  // namespace vm::tools
