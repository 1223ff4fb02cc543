#pragma once

// A release signing key for tests: a fresh key pair per object, signing the way the publisher
// does.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/signature.h"
#include "common/release_signer.h"

namespace vm::test {

class TestSigningKey {
 public:
  TestSigningKey() : key_(tools::generateSecretKey()) {}

  // The public key line, as a build's key list holds it.
  std::string publicKey() const { return tools::publicKeyText(key_); }
  const tools::SecretKey& secretKey() const { return key_; }

  // A signature file for `document` with the release comment of `kind` and `serial`.
  std::string sign(std::string_view document, signature::DocumentKind kind,
                   std::uint64_t serial = 1,
                   std::optional<std::chrono::sys_seconds> expires = std::nullopt) const {
    return signWithComment(document, signature::formatReleaseComment({kind, serial, expires}));
  }

  std::string signWithComment(std::string_view document, std::string_view trustedComment) const {
    return tools::signDocument(key_, document, trustedComment);
  }

 private:
  tools::SecretKey key_;
};

}  // namespace vm::test
