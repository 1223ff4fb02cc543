/*
 * Writes manifests to the output folder together with their signatures. loadSigner reads the key
 * once, and the resulting Signer is then passed to writeManifest for each manifest. The serial of
 * a new signature depends on the one it replaces, so the old file is read before it is
 * overwritten. Each name is recorded in the Publication only after its file has been written.
 */
#include "publish/signing.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/release_trust.h"
#include "publish/game_release.h"
#include "publish/output_files.h"

namespace vm::publish {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The serial of the signature at `path`, if one is there and reads.
std::optional<std::uint64_t> publishedSerial(const fs::path& path) {
  // A file that can't be opened yields no lines and so no serial, the same as one without a
  // readable release comment.
  std::ifstream file(path, std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with(kTrustedPrefix)) continue;
    auto comment = signature::parseReleaseComment(line.substr(kTrustedPrefix.size()));
    if (comment) return comment->serial;
  }
  return std::nullopt;
}

// If the clock says 1700000400 but the published serial is 1700000500, the result is 1700000501.
// Publishing twice within one second also raises the serial by one.
std::uint64_t nextSerial(const fs::path& signaturePath) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto timeBased = static_cast<std::uint64_t>(now.time_since_epoch().count());
  const std::optional<std::uint64_t> previous = publishedSerial(signaturePath);
  return previous ? std::max(timeBased, *previous + 1) : timeBased;
}

}  // namespace

Result<std::optional<Signer>> loadSigner(const std::optional<SigningOptions>& options) {
  if (!options) return std::optional<Signer>();
  auto key = tools::loadSecretKey(options->secretKey);
  if (!key) return std::unexpected(key.error());
  return std::optional<Signer>(Signer{*key, *options});
}

Result<> writeManifest(const fs::path& out, const std::string& name, std::string_view text,
                       signature::DocumentKind kind, const std::optional<Signer>& signer,
                       Publication& publication) {
  const std::string signatureName = signature::signatureUrlFor(name);
  const fs::path signaturePath = out / signatureName;
  if (signer) {
    // A serial given in the options is used as it is, without being compared to the published one.
    const std::uint64_t serial = signer->options.serial.value_or(nextSerial(signaturePath));
    const std::string comment =
        signature::formatReleaseComment({kind, serial, signer->options.expires});
    // The signature covers the same `text` that is written below. If writing it fails, the
    // function returns before touching the manifest.
    if (auto written =
            writePublicFile(signaturePath, tools::signDocument(signer->key, text, comment));
        !written)
      return written;
    publication.written.push_back(signatureName);
    publication.serial = serial;
  } else {
    // A signature of an earlier manifest would only confuse whoever looks.
    std::error_code ignored;
    fs::remove(signaturePath, ignored);
  }
  if (auto written = writePublicFile(out / name, text); !written) return written;
  publication.written.push_back(name);
  return {};
}

}  // namespace vm::publish
