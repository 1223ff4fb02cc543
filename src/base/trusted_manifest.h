#pragma once

// The one way both programs take a published manifest: its bytes fetched through the transport
// with the manifest's cap, its signature beside it checked (kind, expiry, serial floor) when the
// build has release keys, and the bytes handed back exactly as checked, so that each program reads
// its own manifest type from nothing but what was signed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/release_trust.h"

namespace vm::signature {

// A manifest's bytes as fetched (and, with keys, as checked), and the serial its signature
// carries (none without keys).
struct TrustedDocument {
  std::string bytes;
  std::optional<std::uint64_t> serial;
};

// Fetches the manifest and, when `policy.keys` is not empty, its signature, which must be a good
// one of `policy.kind`, unexpired, with a serial not lower than the one `policy.serialRecord`
// holds; a refusal reads "manifest signature refused: %w" and nothing else is fetched. Without
// keys the bytes come as they are.
Result<TrustedDocument> fetchTrustedManifest(const http::DocumentSource& source,
                                             const TrustPolicy& policy);

// After the release a trusted manifest named is installed: later manifests with a lower serial
// are refused. Nothing to do without a serial. A failure only loses the protection against
// replays, so the caller reports it as a warning.
Result<> keepAcceptedSerial(const std::filesystem::path& record,
                            std::optional<std::uint64_t> serial);

}  // namespace vm::signature
