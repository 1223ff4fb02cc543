/*
 * Reads a minisign signature file and decides whether it vouches for a document. verifyRelease
 * drives this: the four lines are split and decoded, a trusted key with the matching id must
 * verify the document's prehash, and the same key must verify the trusted comment. Only then is
 * that comment parsed and its kind, expiry and serial compared with what the caller expects. The
 * other public functions turn keys, times, comments and base64 to or from text, and
 * formatReleaseComment writes the form that parseReleaseComment reads.
 */
#include "base/signature.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace vm::signature {
namespace {

constexpr std::string_view kCommentTag = "vaelmoor-release";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The longest comments minisign itself reads.
constexpr std::size_t kUntrustedCommentMax = 1024;
constexpr std::size_t kTrustedCommentMax = 8192;

// Keys carry "Ed"; signatures "ED" (over the BLAKE2b-512 prehash) or, in the legacy form, "Ed".
constexpr std::array<unsigned char, 2> kEd25519{'E', 'd'};
constexpr std::array<unsigned char, 2> kPrehashed{'E', 'D'};

// Two algorithm bytes, the key id, then the key. The signature blob has the same order, with the
// signature at its end.
constexpr std::size_t kPublicKeyBlobBytes = 2 + sizeof(KeyId) + kPublicKeyBytes;
constexpr std::size_t kSignatureBlobBytes = 2 + sizeof(KeyId) + kSignatureBytes;

using Signature = std::array<unsigned char, kSignatureBytes>;

// libsodium must be started once before use; a failed start fails every check.
Result<> startSodium() {
  // A static local is initialized once even when several threads arrive together. sodium_init
  // answers 1 when the library was already started, so only a negative result is a failure.
  static const bool started = sodium_init() >= 0;
  if (!started) return fail("the cryptography library could not start");
  return {};
}

// `from` must hold at least N bytes; the callers ensure it by decoding to an exact size first.
template <std::size_t N>
void copyOut(std::span<const unsigned char> from, std::array<unsigned char, N>& to) {
  std::copy_n(from.begin(), N, to.begin());
}

template <std::size_t N>
bool startsWith(std::span<const unsigned char> bytes, const std::array<unsigned char, N>& head) {
  return bytes.size() >= N && std::equal(head.begin(), head.end(), bytes.begin());
}

struct SignatureFile {
  std::array<unsigned char, 2> algorithm{};
  KeyId keyId{};
  Signature signature{};
  // Held without its prefix: `commentSignature` covers the bytes of `signature` followed by
  // exactly this text.
  std::string trustedComment;
  Signature commentSignature{};
};

std::unexpected<Error> malformed(std::string_view why) {
  return failf("signature is malformed: {}", why);
}

// The four lines of a signature file; a line may end in CR LF, and only empty lines may follow.
Result<std::array<std::string_view, 4>> splitLines(std::string_view text) {
  std::array<std::string_view, 4> lines;
  std::size_t count = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a newline `end` is npos and substr takes all that is left, so the fourth line need
    // not end in one.
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An empty line among the first four still counts as one of them and is left for
    // readSignatureFile to judge.
    if (count < lines.size()) {
      lines[count++] = line;
    } else if (!line.empty()) {
      return malformed("text follows the fourth line");
    }
  }
  if (count < lines.size()) return malformed(fmt::format("{} lines instead of four", count));
  return lines;
}

// Checks form only. The fields, the trusted comment included, prove nothing until verifyRelease
// has checked both signatures.
Result<SignatureFile> readSignatureFile(std::string_view text) {
  auto lines = splitLines(text);
  if (!lines) return std::unexpected(lines.error());
  const auto& [untrusted, blob, trusted, commentBlob] = *lines;

  if (!untrusted.starts_with(kUntrustedPrefix)) {
    return malformed("the first line is not an untrusted comment");
  }
  if (untrusted.size() - kUntrustedPrefix.size() > kUntrustedCommentMax) {
    return malformed("the untrusted comment is too long");
  }
  const auto signature = decodeBase64(blob, kSignatureBlobBytes);
  if (!signature) {
    return malformed(fmt::format("the second line is not base64 of {} bytes", kSignatureBlobBytes));
  }
  if (!trusted.starts_with(kTrustedPrefix)) {
    return malformed("the third line is not a trusted comment");
  }
  if (trusted.size() - kTrustedPrefix.size() > kTrustedCommentMax) {
    return malformed("the trusted comment is too long");
  }
  const auto commentSignature = decodeBase64(commentBlob, kSignatureBytes);
  if (!commentSignature) {
    return malformed(fmt::format("the fourth line is not base64 of {} bytes", kSignatureBytes));
  }

  SignatureFile file;
  const std::span<const unsigned char> bytes(*signature);
  copyOut(bytes.first(2), file.algorithm);
  copyOut(bytes.subspan(2, sizeof(KeyId)), file.keyId);
  copyOut(bytes.subspan(2 + sizeof(KeyId)), file.signature);
  file.trustedComment = std::string(trusted.substr(kTrustedPrefix.size()));
  copyOut(std::span<const unsigned char>(*commentSignature), file.commentSignature);
  return file;
}

// Ed25519 check of `message` as given; crypto_sign_verify_detached answers 0 for a match and -1
// otherwise.
bool verifies(const Signature& signature, std::span<const unsigned char> message,
              const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.key.data()) == 0;
}

// Unkeyed BLAKE2b at its longest output, 64 bytes. A prehashed signature covers this digest
// instead of the document's own bytes.
std::array<unsigned char, crypto_generichash_BYTES_MAX> prehash(std::string_view document) {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(document.data()), document.size(),
                     nullptr, 0);
  return digest;
}

// The trusted key that made `file`'s signature of `document`. Two trusted keys may share an id;
// each of them is tried.
Result<PublicKey> findSigner(const SignatureFile& file, std::string_view document,
                             std::span<const std::string> trustedKeys) {
  // Computed once before the loop, since the digest does not depend on the key.
  const auto digest = prehash(document);
  bool knownId = false;
  for (const std::string& text : trustedKeys) {
    const auto key = parsePublicKey(text);
    // A trusted key that does not parse is passed over like one with another id, so a list of such
    // keys, or an empty one, ends in the unknown-key error.
    if (!key || key->id != file.keyId) continue;
    knownId = true;
    if (verifies(file.signature, digest, *key)) return *key;
  }
  // Tells two refusals apart: no trusted key has this id, or one has it but its check failed.
  if (!knownId) return failf("signature is by an unknown key (key id {})", keyIdText(file.keyId));
  return fail("signature does not match the document");
}

Result<std::uint64_t> parseSerial(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check refuses "12a", and
  // a value beyond 64 bits comes back as an error. The last test refuses leading zeros: "0"
  // passes, "07" does not.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text.front() == '0')) {
    return failf("serial {:?} is not a whole number", text);
  }
  return value;
}

Result<DocumentKind> parseKind(std::string_view text) {
  // Compares with the names kindName gives, so reading and writing share one spelling. A new kind
  // has to join this list before it can be read.
  for (DocumentKind kind : {DocumentKind::GameManifest, DocumentKind::LauncherManifest}) {
    if (text == kindName(kind)) return kind;
  }
  return failf("unknown kind {:?}", text);
}

// `text` as the value of field `name` ("name=value"), or nothing.
std::optional<std::string_view> fieldValue(std::string_view text, std::string_view name) {
  // The size test comes first so that text[name.size()] exists. For the name "serial", the text
  // "serial=" gives an empty value and "serial" gives nothing.
  if (text.size() <= name.size() || !text.starts_with(name) || text[name.size()] != '=') {
    return std::nullopt;
  }
  return text.substr(name.size() + 1);
}

bool allDigits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Relies on its caller: parseUtcTime passes at most four characters, already checked to be digits,
// so the value cannot overflow.
unsigned number(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

std::string_view readableName(DocumentKind kind) {
  return kind == DocumentKind::GameManifest ? "game manifest" : "launcher manifest";
}

}  // namespace

std::string_view kindName(DocumentKind kind) {
  return kind == DocumentKind::GameManifest ? "game-manifest" : "launcher-manifest";
}

std::string formatUtcTime(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 also falls on its own day and `time -
  // day` is never negative.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

Result<std::chrono::sys_seconds> parseUtcTime(std::string_view text) {
  using namespace std::chrono;
  const auto refuse = [&] {
    return failf("time {:?} is not a UTC time YYYY-MM-DDTHH:MM:SSZ", text);
  };
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return refuse();
  }
  // Start and length of each number; the characters between them were checked above.
  for (auto [at, length] :
       {std::pair<std::size_t, std::size_t>{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}}) {
    if (!allDigits(text.substr(at, length))) return refuse();
  }
  const year_month_day date{year{static_cast<int>(number(text.substr(0, 4)))},
                            month{number(text.substr(5, 2))}, day{number(text.substr(8, 2))}};
  const unsigned h = number(text.substr(11, 2));
  const unsigned m = number(text.substr(14, 2));
  const unsigned s = number(text.substr(17, 2));
  // date.ok() refuses days the calendar lacks, such as 2023-02-29. A leap second written as 60 is
  // refused too.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return refuse();
  return sys_days{date} + hours{h} + minutes{m} + seconds{s};
}

std::string formatReleaseComment(const ReleaseComment& comment) {
  std::string text =
      fmt::format("{} kind={} serial={}", kCommentTag, kindName(comment.kind), comment.serial);
  // The expiry is optional and comes last; without one the text ends after the serial, as in
  // "vaelmoor-release kind=game-manifest serial=7".
  if (comment.expires) text += " expires=" + formatUtcTime(*comment.expires);
  return text;
}

Result<ReleaseComment> parseReleaseComment(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::string_view rest = text;;) {
    // Splits at each single space and keeps empty fields, so a doubled, leading or trailing space
    // puts an empty field where a named one is due, or one too many, and the comment is refused.
    const std::size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // Fields are taken by position, not searched for by name, so their order is fixed.
  const auto kind = fields.size() > 1 ? fieldValue(fields[1], "kind") : std::nullopt;
  const auto serial = fields.size() > 2 ? fieldValue(fields[2], "serial") : std::nullopt;
  const auto expires = fields.size() > 3 ? fieldValue(fields[3], "expires") : std::nullopt;
  if (fields.front() != kCommentTag || !kind || !serial || fields.size() > 4 ||
      (fields.size() == 4 && !expires)) {
    return failf(
        "trusted comment {:?} is not a release comment "
        "(\"{} kind=<kind> serial=<number>[ expires=<time>]\")",
        text, kCommentTag);
  }
  ReleaseComment comment;
  auto kindValue = parseKind(*kind);
  if (!kindValue) return wrapf(kindValue.error(), "trusted comment {:?}", text);
  comment.kind = *kindValue;
  auto serialValue = parseSerial(*serial);
  if (!serialValue) return wrapf(serialValue.error(), "trusted comment {:?}", text);
  comment.serial = *serialValue;
  if (expires) {
    auto time = parseUtcTime(*expires);
    if (!time) return wrapf(time.error(), "trusted comment {:?}", text);
    comment.expires = *time;
  }
  return comment;
}

Result<PublicKey> parsePublicKey(std::string_view text) {
  const auto blob = decodeBase64(text, kPublicKeyBlobBytes);
  if (!blob) {
    return failf("public key {:?} is not base64 of {} bytes", text, kPublicKeyBlobBytes);
  }
  const std::span<const unsigned char> bytes(*blob);
  if (!startsWith(bytes, kEd25519)) return failf("public key {:?} is not an Ed25519 key", text);
  PublicKey key;
  copyOut(bytes.subspan(2, sizeof(KeyId)), key.id);
  copyOut(bytes.subspan(2 + sizeof(KeyId)), key.key);
  return key;
}

std::string keyIdText(const KeyId& id) {
  std::string text;
  // Goes from the last byte to the first: an id that begins with 0x01 and ends with 0xAB prints as
  // text beginning "AB" and ending "01".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) text += fmt::format("{:02X}", *byte);
  return text;
}

std::string encodeBase64(std::span<const unsigned char> bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating zero that sodium_bin2base64 writes; cutting at
  // strlen takes it off the string.
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  std::size_t length = 0;
  const char* end = nullptr;
  // With `end` given, the decoder stops at a foreign character without failing, so comparing it
  // with the end of the text is what refuses trailing characters. Too few bytes fail the length
  // test; too many do not fit the buffer and make the call itself fail.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != size || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return bytes;
}

Result<ReleaseComment> verifyRelease(std::string_view document, std::string_view signatureFile,
                                     const Expectation& expected) {
  // Comes first because the decoding and the checks below call into libsodium.
  if (auto started = startSodium(); !started) return std::unexpected(started.error());
  if (signatureFile.empty()) return fail("signature is missing");
  auto file = readSignatureFile(signatureFile);
  if (!file) return std::unexpected(file.error());
  if (file->algorithm == kEd25519) {
    return fail("signature is in the legacy form without prehashing, which is not accepted");
  }
  if (file->algorithm != kPrehashed) return malformed("unknown signature algorithm");

  auto signer = findSigner(*file, document, expected.trustedKeys);
  if (!signer) return std::unexpected(signer.error());
  // minisign's second signature covers the first signature followed by the comment, which ties the
  // comment to this document: one copied from another signature file does not verify.
  std::vector<unsigned char> signedComment(file->signature.begin(), file->signature.end());
  signedComment.insert(signedComment.end(), file->trustedComment.begin(),
                       file->trustedComment.end());
  if (!verifies(file->commentSignature, signedComment, *signer)) {
    return fail("trusted comment does not match its signature");
  }

  // Parsed only after its signature held, so the kind, expiry and serial compared below are the
  // signer's own.
  auto comment = parseReleaseComment(file->trustedComment);
  if (!comment) return std::unexpected(comment.error());
  if (comment->kind != expected.kind) {
    return failf("signature is for the {}, not the {}", readableName(comment->kind),
                 readableName(expected.kind));
  }
  // The expiry moment itself already counts as expired: with 12:00:00, 11:59:59 passes and
  // 12:00:00 does not.
  if (comment->expires && expected.now >= *comment->expires) {
    return failf("signature expired at {}", formatUtcTime(*comment->expires));
  }
  // An equal serial passes, so a release already accepted can be verified again: with 7 on record,
  // 7 and 8 pass and 6 is refused.
  if (comment->serial < expected.highestAcceptedSerial) {
    return failf(
        "signature serial {} is lower than {}, the highest already accepted here "
        "(an older release replayed)",
        comment->serial, expected.highestAcceptedSerial);
  }
  return comment;
}

}  // namespace vm::signature
