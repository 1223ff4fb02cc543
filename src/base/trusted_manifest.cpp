/*
 * Fetches a manifest, checks its signature over the same bytes it returns, and leaves recording
 * the serial to a second call, made by the caller after installing.
 */
#include "base/trusted_manifest.h"

#include <utility>

namespace vm::signature {

Result<TrustedDocument> fetchTrustedManifest(const http::DocumentSource& source,
                                             const TrustPolicy& policy) {
  Result<std::string> document = http::fetchDocument(source);
  if (!document) return std::unexpected(document.error());
  // The empty serial returned here later makes keepAcceptedSerial succeed without writing a
  // record.
  if (policy.keys.empty()) return TrustedDocument{std::move(*document), std::nullopt};
  Result<ReleaseComment> comment =
      checkPublishedSignature(*document, source.url, policy, source.request);
  if (!comment) return wrapf(comment.error(), "manifest signature refused");
  return TrustedDocument{std::move(*document), comment->serial};
}

Result<> keepAcceptedSerial(const std::filesystem::path& record,
                            std::optional<std::uint64_t> serial) {
  // Tests presence, not value: a serial of 0 still goes on to be recorded.
  if (!serial) return {};
  return recordAcceptedSerial(record, *serial);
}

}  // namespace vm::signature
