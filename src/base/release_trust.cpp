/*
 * Fetches the signature published beside a manifest and has it verified against the policy's keys,
 * the current time and the highest serial recorded on disk. Checking only reads that record;
 * raising it is a separate call to recordAcceptedSerial, left to the caller.
 */
#include "base/release_trust.h"

#include <charconv>

#include <fmt/format.h>

#include <vaelmoor/product.h>

#include "base/files.h"

namespace vm::signature {

ReleaseKeys builtInReleaseKeys() {
  return ReleaseKeys(product::kReleaseKeys.begin(), product::kReleaseKeys.end());
}

std::string signatureUrlFor(std::string_view documentUrl) {
  std::string url(documentUrl);
  // find_first_of gives npos when there is neither query nor fragment, and min turns that into the
  // end of the text. In "a/m.json?v=1" the suffix goes in before the "?".
  url.insert(std::min(url.find_first_of("?#"), url.size()), product::kSiteSignatureSuffix);
  return url;
}

std::uint64_t readAcceptedSerial(const std::filesystem::path& record) {
  const Result<std::string> text = readWholeFile(record);
  if (!text) return 0;
  std::uint64_t serial = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), serial);
  // The whole text must be the number: "12a" reads as 0, and so does a value too large for 64
  // bits.
  if (error != std::errc() || end != text->data() + text->size()) return 0;
  return serial;
}

Result<> recordAcceptedSerial(const std::filesystem::path& record, std::uint64_t serial) {
  // Only a higher serial on record leaves the file untouched; an equal one is written again.
  if (readAcceptedSerial(record) > serial) return {};
  std::filesystem::path partial = record;
  partial += ".partial";
  return replaceWholeFile(record, std::to_string(serial), 0644, partial, Durability::onDisk);
}

Result<ReleaseComment> checkPublishedSignature(std::string_view document,
                                               std::string_view documentUrl,
                                               const TrustPolicy& policy,
                                               const http::GetOptions& options) {
  const std::string url = signatureUrlFor(documentUrl);
  http::GetOptions capped = options;
  capped.maxBytes = http::kSignatureCap;
  capped.what = "signature";
  auto response = http::get(url, capped);
  if (!response) return wrapf(response.error(), "failed to fetch signature");
  if (response->status != 200) {
    return fail(
        http::kStatusRefused,
        fmt::format("signature is missing: {} answered with status {}", url, response->status));
  }
  // A body error can accompany status 200, so it is checked before the body is used as a
  // signature.
  if (response->bodyError) return wrapf(*response->bodyError, "failed to fetch signature");
  const Expectation expected{.kind = policy.kind,
                             .trustedKeys = policy.keys,
                             .highestAcceptedSerial = readAcceptedSerial(policy.serialRecord),
                             .now = std::chrono::system_clock::now()};
  return verifyRelease(document, response->body, expected);
}

}  // namespace vm::signature
