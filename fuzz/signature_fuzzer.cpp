// Feeds arbitrary bytes to the release signature reader: the input is a document, a NUL byte and
// a signature file. Every input must end in a release comment or a refusal that says why, never a
// crash, hang or out-of-bounds read. The corpus holds good signatures of its documents by the key
// below, so the fuzzer also reaches the checks behind the signature.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/signature.h"

namespace {

const std::string kTrustedKeys[] = {
    "RWTcTwzrzqY9x2ESeQ8rvnDvTl4Yos5owScE8WG3Zo19NDKjaws5mMmj",
    "RWnot-a-key",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view document = input.substr(0, split);
  const std::string_view signatureFile =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  using namespace vm::signature;
  for (DocumentKind kind : {DocumentKind::GameManifest, DocumentKind::LauncherManifest}) {
    auto comment = verifyRelease(document, signatureFile,
                                 {.kind = kind,
                                  .trustedKeys = kTrustedKeys,
                                  .highestAcceptedSerial = 2,
                                  .now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}});
    if (comment ? comment->kind != kind || comment->serial < 2
                : comment.error().text().empty()) {
      __builtin_trap();
    }
  }
  // The comment and key readers on their own, with what a comment's round trip must keep.
  if (auto comment = parseReleaseComment(input)) {
    if (formatReleaseComment(*comment) != input) __builtin_trap();
  }
  (void)parsePublicKey(input);
  return 0;
}
