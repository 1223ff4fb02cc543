#pragma once

// Detached release signatures in the minisign format, and the signed "trusted comment" that says
// what a signature is for.
//
// A public key is the base64 text of "Ed", an 8-byte key id and a 32-byte Ed25519 key. A
// signature file has four lines:
//
//   untrusted comment: <anything, not signed>
//   <base64 of "ED", the signer's key id, and the Ed25519 signature of BLAKE2b-512(document)>
//   trusted comment: <release comment, see below>
//   <base64 of the Ed25519 signature of (the signature above || the trusted comment's text)>
//
// The legacy form "Ed" (the document signed without the BLAKE2b prehash) is refused: the
// publisher never writes it, and refusing it leaves one form to get right.
//
// A release comment binds the kind of document, a serial number and optionally an expiry:
//
//   vaelmoor-release kind=<game-manifest|launcher-manifest> serial=<n>[
//   expires=<YYYY-MM-DDTHH:MM:SSZ>]
//
// with single spaces, the fields in this order, <n> a decimal number without sign or leading zero
// (0 to 18446744073709551615) and the expiry in UTC.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vm::signature {

enum class DocumentKind { GameManifest, LauncherManifest };

// "game-manifest" or "launcher-manifest", as the release comment spells it.
std::string_view kindName(DocumentKind kind);

struct ReleaseComment {
  DocumentKind kind = DocumentKind::GameManifest;
  std::uint64_t serial = 0;
  std::optional<std::chrono::sys_seconds> expires;

  bool operator==(const ReleaseComment&) const = default;
};

std::string formatReleaseComment(const ReleaseComment& comment);
Result<ReleaseComment> parseReleaseComment(std::string_view text);

// A UTC time as "YYYY-MM-DDTHH:MM:SSZ", and back (only that exact form reads).
std::string formatUtcTime(std::chrono::sys_seconds time);
Result<std::chrono::sys_seconds> parseUtcTime(std::string_view text);

// Minisign public keys (the base64 line of a .pub file) whose signatures a program accepts. An
// empty list means the releases it installs are not signed.
using ReleaseKeys = std::vector<std::string>;

using KeyId = std::array<unsigned char, 8>;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, kPublicKeyBytes> key{};
};

// Reads the base64 line of a minisign public key.
Result<PublicKey> parsePublicKey(std::string_view text);

// A key id as minisign shows it: 16 upper-case hexadecimal digits, read as a little-endian number.
std::string keyIdText(const KeyId& id);

// Standard base64 with padding, as minisign writes it, and back: the bytes when `text` decodes
// whole to exactly `size` bytes.
std::string encodeBase64(std::span<const unsigned char> bytes);
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text, std::size_t size);

// What a signature must satisfy besides being a good signature by a trusted key.
struct Expectation {
  DocumentKind kind = DocumentKind::GameManifest;
  std::span<const std::string> trustedKeys;
  // The highest serial this installation has accepted for this kind; a lower one is a replay.
  std::uint64_t highestAcceptedSerial = 0;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Checks that `signatureFile` is a signature of exactly `document` by one of the trusted keys,
// over a release comment of the expected kind that has not expired and whose serial is not lower
// than the highest accepted one. Returns that comment. Each refusal says what is wrong: missing,
// malformed, legacy form, unknown key, signature not matching the document, trusted comment
// altered or not a release comment, wrong kind, expired, lower serial.
Result<ReleaseComment> verifyRelease(std::string_view document, std::string_view signatureFile,
                                     const Expectation& expected);

}  // namespace vm::signature
