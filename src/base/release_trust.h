#pragma once

// How both programs decide whether a published manifest may be trusted: its minisign signature is
// published beside it (the same address with ".minisig" after the path), and the highest serial
// this installation has accepted for the manifest's kind is kept in a small file beside the
// version record.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/signature.h"

namespace vm::signature {

// The address of the signature of the document at `documentUrl`: ".minisig" appended to its
// path, before any query.
std::string signatureUrlFor(std::string_view documentUrl);

// The highest serial recorded in `record`: 0 when the file is missing, and also when it does not
// hold a plain decimal number (it is written in one step, so only a hand edit gets it wrong, and
// every other check still stands).
std::uint64_t readAcceptedSerial(const std::filesystem::path& record);

// Raises the record to `serial` (never lowers it), replacing the file in one step; a file made
// here gets mode 0644.
Result<> recordAcceptedSerial(const std::filesystem::path& record, std::uint64_t serial);

// The keys this build was made with (VAELMOOR_RELEASE_KEYS).
ReleaseKeys builtInReleaseKeys();

// What a program trusts for one kind of manifest.
struct TrustPolicy {
  DocumentKind kind = DocumentKind::GameManifest;
  std::span<const std::string> keys;  // empty: an unsigned build takes manifests as they come
  std::filesystem::path serialRecord;
};

// Fetches the signature published beside `documentUrl` (one GET with `options`) and verifies
// `document`, the exact bytes fetched from there, with it. Errors: "signature is missing: ..."
// when the host has none (any status but 200), "failed to fetch signature: %w" when no answer
// came, or the refusal of `verifyRelease`.
Result<ReleaseComment> checkPublishedSignature(std::string_view document,
                                               std::string_view documentUrl,
                                               const TrustPolicy& policy,
                                               const http::GetOptions& options);

}  // namespace vm::signature
