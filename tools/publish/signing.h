#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/signature.h"
#include "common/release_signer.h"

namespace vm::publish {

struct Publication;

// How the manifests of a publication are signed.
struct SigningOptions {
  std::filesystem::path secretKey;  // a minisign secret key file, unencrypted
  // Without one: the Unix time of publishing in seconds, or one more than the serial of the
  // signature already in the output folder when that is higher, so serials only grow.
  std::optional<std::uint64_t> serial;
  std::optional<std::chrono::sys_seconds> expires;
};

struct Signer {
  tools::SecretKey key;
  SigningOptions options;
};

// The key loaded before anything is written, so a bad key publishes nothing. Nothing when the
// publication is not signed.
Result<std::optional<Signer>> loadSigner(const std::optional<SigningOptions>& options);

// Writes the manifest `text` as `name` in `out`; when signed, its signature `name`.minisig goes
// just before it (and a stale one is removed when not signed). Both are added to `publication`.
Result<> writeManifest(const std::filesystem::path& out, const std::string& name,
                       std::string_view text, signature::DocumentKind kind,
                       const std::optional<Signer>& signer, Publication& publication);

}  // namespace vm::publish
