// The release signature reader: what it accepts, and a plain refusal for each way a signature can
// be wrong. Signatures come from the publisher's signer; the minisign tool's own signatures are
// checked in the tools' tests.
#include "base/signature.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/release_trust.h"
#include "support/test_files.h"
#include "support/test_signing.h"

namespace vm::signature {
namespace {

using namespace std::chrono;
using test::TestSigningKey;
using ::testing::HasSubstr;

// The signature covers these exact bytes, not the JSON they mean: a single added space is enough
// for a refusal.
constexpr std::string_view kManifest = R"({"version":"1.4.0","sha256":"ab"})";
// A fixed clock, 2025-03-10T12:00:00Z, so that the expiry cases do not depend on the day the tests
// run.
const sys_seconds kNow = sys_days{2025y / March / 10} + 12h;

// Line `index` (from 0) of a signature file replaced by `line`.
std::string withLine(const std::string& file, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text that ends in a newline counts as a line here, and each one gets its newline back
  // when joined. A file with a final newline therefore returns unchanged except for the replaced
  // line.
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(file.substr(start, end - start));
  }
  lines.at(index) = line;
  std::string joined;
  for (const std::string& each : lines) joined += each + "\n";
  return joined;
}

// Finds the start by stepping past `index` newlines, so the file must have that many. The result
// leaves out the line's own newline.
std::string lineOf(const std::string& file, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// The signature line with its two algorithm bytes replaced.
std::string withAlgorithm(const std::string& file, char a, char b) {
  // The second line holds 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
  // signature. Key id and signature stay as they were, so a refusal can only be about the
  // algorithm. The line must be valid base64, as the result is used unchecked.
  auto blob = decodeBase64(lineOf(file, 1), 2 + 8 + 64);
  (*blob)[0] = static_cast<unsigned char>(a);
  (*blob)[1] = static_cast<unsigned char>(b);
  return withLine(file, 1, encodeBase64(*blob));
}

// Holds two signing keys of which only key_ is trusted at first, so a signature by other_ serves
// as one from a stranger. Tests change keys_ to alter whom verify trusts.
class SignatureTest : public ::testing::Test {
 protected:
  // By default a game manifest is expected and the highest accepted serial is 0, which no serial
  // can be lower than. Tests that are not about serials can leave it out.
  Result<ReleaseComment> verify(std::string_view document, std::string_view signatureFile,
                                DocumentKind kind = DocumentKind::GameManifest,
                                std::uint64_t highest = 0) const {
    return verifyRelease(
        document, signatureFile,
        {.kind = kind, .trustedKeys = keys_, .highestAcceptedSerial = highest, .now = kNow});
  }

  TestSigningKey key_;
  TestSigningKey other_;
  // Must be declared after key_, because members are initialised in order of declaration and this
  // one calls key_.publicKey().
  std::vector<std::string> keys_{key_.publicKey()};
};

TEST_F(SignatureTest, GoodSignatureGivesItsReleaseComment) {
  const auto expires = kNow + days{30};
  auto comment =
      verify(kManifest, key_.sign(kManifest, DocumentKind::GameManifest, 42, expires), {}, 42);
  ASSERT_TRUE(comment) << comment.error().text();
  EXPECT_EQ(*comment, (ReleaseComment{DocumentKind::GameManifest, 42, expires}));

  // Another line ending, no line end at all after the last line.
  std::string crlf;
  // Puts a carriage return before each newline. It must not be taken as part of a line, or the
  // trusted comment would no longer be the text that was signed.
  for (char c : key_.sign(kManifest, DocumentKind::GameManifest, 7)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(verify(kManifest, crlf));
  std::string unterminated = key_.sign(kManifest, DocumentKind::GameManifest, 7);
  unterminated.pop_back();
  EXPECT_TRUE(verify(kManifest, unterminated));
}

TEST_F(SignatureTest, EveryTrustedKeyIsAccepted) {
  // The signing key stands second for the first check and first for the next, so its place in the
  // list must not matter.
  keys_ = {other_.publicKey(), key_.publicKey()};
  EXPECT_TRUE(verify(kManifest, key_.sign(kManifest, DocumentKind::GameManifest)));
  EXPECT_TRUE(verify(kManifest, other_.sign(kManifest, DocumentKind::GameManifest)));
  // A key in the list that is no key at all matches nothing, and does not end the search.
  keys_ = {"RWnot-a-key", key_.publicKey()};
  EXPECT_TRUE(verify(kManifest, key_.sign(kManifest, DocumentKind::GameManifest)));
}

TEST_F(SignatureTest, EachFaultIsRefusedWithWhatIsWrong) {
  // Serial 5 is what the last row of the table sets against a highest accepted serial of 6.
  const std::string good = key_.sign(kManifest, DocumentKind::GameManifest, 5);
  struct Case {
    const char* name;
    std::string document;
    std::string signature;
    // Only the beginning of the error text, so the unknown key row can stop before the key id,
    // which has a test of its own.
    std::string refusal;
    // The kind the caller asks for, not the one in the signature. The two differ in the rows about
    // kinds.
    DocumentKind kind = DocumentKind::GameManifest;
    std::uint64_t highest = 0;
  };
  const std::string doc(kManifest);
  // Rows start from a valid signature and spoil one thing, so that the refusal can be traced to
  // it. For "three lines", rfind starts before the final newline and finds the one that ends line
  // three. For "too short", 74 bytes make 100 base64 characters, and the first 96 decode cleanly
  // to just 72 bytes. A signature that expires exactly at kNow is already refused: the expiry time
  // is the first moment it no longer holds.
  const std::vector<Case> cases = {
      {"empty", doc, "", "signature is missing"},
      {"three lines", doc, good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       "signature is malformed: 3 lines instead of four"},
      {"text after the fourth line", doc, good + "more\n",
       "signature is malformed: text follows the fourth line"},
      {"no untrusted comment", doc, withLine(good, 0, "comment: x"),
       "signature is malformed: the first line is not an untrusted comment"},
      {"signature line not base64", doc, withLine(good, 1, "RWQ*not base64*"),
       "signature is malformed: the second line is not base64 of 74 bytes"},
      {"signature line too short", doc, withLine(good, 1, lineOf(good, 1).substr(0, 96)),
       "signature is malformed: the second line is not base64 of 74 bytes"},
      {"no trusted comment", doc, withLine(good, 2, "comment: x"),
       "signature is malformed: the third line is not a trusted comment"},
      {"comment signature not base64", doc, withLine(good, 3, "!"),
       "signature is malformed: the fourth line is not base64 of 64 bytes"},
      {"overlong trusted comment", doc,
       withLine(good, 2, "trusted comment: " + std::string(8193, 'x')),
       "signature is malformed: the trusted comment is too long"},
      {"legacy form", doc, withAlgorithm(good, 'E', 'd'),
       "signature is in the legacy form without prehashing, which is not accepted"},
      {"unknown algorithm", doc, withAlgorithm(good, 'X', 'Y'),
       "signature is malformed: unknown signature algorithm"},
      {"unknown key", doc, other_.sign(kManifest, DocumentKind::GameManifest),
       "signature is by an unknown key (key id "},
      {"another document", R"({"version":"6.6.6","sha256":"ab"})", good,
       "signature does not match the document"},
      {"one byte added", doc + " ", good, "signature does not match the document"},
      {"trusted comment altered", doc,
       withLine(good, 2, "trusted comment: vaelmoor-release kind=game-manifest serial=9"),
       "trusted comment does not match its signature"},
      {"comment of another kind", doc, key_.sign(kManifest, DocumentKind::LauncherManifest),
       "signature is for the launcher manifest, not the game manifest"},
      {"game comment on the launcher manifest", doc, good,
       "signature is for the game manifest, not the launcher manifest",
       DocumentKind::LauncherManifest},
      {"minisign's default comment", doc,
       key_.signWithComment(kManifest, "timestamp:1700000000\tfile:version.json\thashed"),
       "trusted comment \"timestamp:1700000000\\tfile:version.json\\thashed\" is not a release "
       "comment"},
      {"expired", doc, key_.sign(kManifest, DocumentKind::GameManifest, 5, kNow - days{1}),
       "signature expired at 2025-03-09T12:00:00Z"},
      {"expiring this very second", doc, key_.sign(kManifest, DocumentKind::GameManifest, 5, kNow),
       "signature expired at 2025-03-10T12:00:00Z"},
      {"older serial", doc, good,
       "signature serial 5 is lower than 6, the highest already accepted here (an older release "
       "replayed)",
       DocumentKind::GameManifest, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(c.document, c.signature, c.kind, c.highest);
    // ASSERT ends the whole test, as there would be no error to read from an accepted result. Rows
    // after it are then not tried.
    ASSERT_FALSE(result) << "accepted";
    EXPECT_THAT(result.error().text(), ::testing::StartsWith(c.refusal));
  }
}

TEST_F(SignatureTest, UnknownKeyIsNamedAsMinisignShowsIt) {
  auto result = verify(kManifest, other_.sign(kManifest, DocumentKind::GameManifest));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "signature is by an unknown key (key id " + keyIdText(other_.secretKey().id) + ")");
  // The id's bytes are printed from last to first in upper-case hex: 0xc9 comes out in front and
  // 0x8d at the end.
  EXPECT_EQ(keyIdText({0x8d, 0x30, 0xec, 0xe2, 0xb0, 0xda, 0x6e, 0xc9}), "C96EDAB0E2EC308D");
}

TEST_F(SignatureTest, NoTrustedKeysAcceptsNothing) {
  // An empty list must mean that nobody is trusted, never that the check is skipped.
  keys_.clear();
  EXPECT_FALSE(verify(kManifest, key_.sign(kManifest, DocumentKind::GameManifest)));
}

// The form is strict, with fixed order, single spaces and no unknown fields, so that one release
// comment has exactly one spelling.
TEST(ReleaseComment, ReadsOnlyItsOwnForm) {
  const sys_seconds newYear = sys_days{2026y / January / 1};
  struct Case {
    std::string text;
    std::optional<ReleaseComment> read;  // nothing: refused
  };
  // 18446744073709551615 is the largest 64-bit unsigned value, and the next number is refused
  // rather than wrapped to 0. Serial "0" is good but "01" is not, as formatting would give back
  // "1". 2026 is no leap year, so February 29 is refused, and so is hour 24.
  const std::vector<Case> cases = {
      {"vaelmoor-release kind=game-manifest serial=1",
       ReleaseComment{DocumentKind::GameManifest, 1, {}}},
      {"vaelmoor-release kind=launcher-manifest serial=0",
       ReleaseComment{DocumentKind::LauncherManifest, 0, {}}},
      {"vaelmoor-release kind=game-manifest serial=18446744073709551615 "
       "expires=2026-01-01T00:00:00Z",
       ReleaseComment{DocumentKind::GameManifest, 18446744073709551615u, newYear}},
      {"vaelmoor-release kind=game-manifest serial=18446744073709551616", {}},
      {"vaelmoor-release kind=game-manifest serial=01", {}},
      {"vaelmoor-release kind=game-manifest serial=-1", {}},
      {"vaelmoor-release kind=game-manifest serial=+1", {}},
      {"vaelmoor-release kind=game-manifest serial=", {}},
      {"vaelmoor-release kind=game serial=1", {}},
      {"vaelmoor-release serial=1 kind=game-manifest", {}},
      {"vaelmoor-release kind=game-manifest  serial=1", {}},
      {"vaelmoor-release kind=game-manifest serial=1 ", {}},
      {"vaelmoor-release kind=game-manifest serial=1 owner=studio", {}},
      {"vaelmoor-release kind=game-manifest serial=1 expires=2026-01-01T00:00:00Z x=1", {}},
      {"vaelmoor-release kind=game-manifest serial=1 expires=2026-02-29T00:00:00Z", {}},
      {"vaelmoor-release kind=game-manifest serial=1 expires=2026-01-01T24:00:00Z", {}},
      {"vaelmoor-release kind=game-manifest serial=1 expires=2026-01-01 00:00:00Z", {}},
      {"vaelmoor-release kind=game-manifest serial=1 expires=2026-01-01T00:00:00", {}},
      {"vaelmoor-release kind=game-manifest serial=1 expires=1767225600", {}},
      {"Vaelmoor-release kind=game-manifest serial=1", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parseReleaseComment(c.text);
    // A refused row has no expected value to compare, so it must leave the loop before c.read is
    // dereferenced.
    if (!c.read) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, *c.read);
    // Formatting what was read must give the same text back, which holds reader and writer to one
    // form.
    EXPECT_EQ(formatReleaseComment(*read), c.text);
  }
}

TEST(PublicKey, ReadsTheKeyLineOfAPubFile) {
  // These 56 characters decode to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the
  // key.
  auto key = parsePublicKey("RWSNMOzisNpuyf3hhRIpwi67LtPW5h9JX2l5LcTMNFOftLSfc+pyyIw3");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(keyIdText(key->id), "C96EDAB0E2EC308D");
  // Nothing is trimmed or repaired: a leading space, an extra padding sign, two missing characters
  // or the file's comment line each make the key unreadable.
  for (const char* bad : {"", "untrusted comment: minisign public key C96EDAB0E2EC308D",
                          "RWSNMOzisNpuyf3hhRIpwi67LtPW5h9JX2l5LcTMNFOftLSfc+pyyIw3=",
                          " RWSNMOzisNpuyf3hhRIpwi67LtPW5h9JX2l5LcTMNFOftLSfc+pyyIw3",
                          "RWSNMOzisNpuyf3hhRIpwi67LtPW5h9JX2l5LcTMNFOftLSfc+pyyI"}) {
    EXPECT_FALSE(parsePublicKey(bad)) << bad;
  }
}

}  // namespace
}  // namespace vm::signature

namespace vm::signature {
namespace {

// The suffix belongs to the path, so it goes before the first "?" or "#". Added at the very end,
// it would change the query or the fragment and the document itself would be fetched.
TEST(PublishedSignature, LiesBesideTheDocument) {
  EXPECT_EQ(signatureUrlFor("https://cdn.example.com/downloads/version.json"),
            "https://cdn.example.com/downloads/version.json.minisig");
  EXPECT_EQ(signatureUrlFor("https://cdn.example.com/v.json?channel=beta#top"),
            "https://cdn.example.com/v.json.minisig?channel=beta#top");
  EXPECT_EQ(signatureUrlFor("https://cdn.example.com/v.json#top"),
            "https://cdn.example.com/v.json.minisig#top");
}

TEST(AcceptedSerial, OnlyEverRises) {
  const auto dir = *makeTempDir("vaelmoor-serial-test-");
  const auto record = dir / ".vmserial";
  // A missing record reads as 0, under which no serial is too low, so a first run can accept any
  // release.
  EXPECT_EQ(readAcceptedSerial(record), 0u) << "no record yet";

  ASSERT_TRUE(recordAcceptedSerial(record, 40));
  EXPECT_EQ(test::readFile(record), "40");
  // Recording a lower serial is reported as a success even though the stored 40 stays.
  ASSERT_TRUE(recordAcceptedSerial(record, 12));
  EXPECT_EQ(readAcceptedSerial(record), 40u) << "a lower serial never lowers the record";
  ASSERT_TRUE(recordAcceptedSerial(record, 41));
  EXPECT_EQ(readAcceptedSerial(record), 41u);

  // A damaged record reads as 0, as if there were none. Even one trailing newline counts as
  // damage, since the record is written as bare digits; the last value does not fit 64 bits.
  for (const char* damaged : {"", "41\n", "-1", "x", "99999999999999999999"}) {
    test::writeFile(record, damaged);
    EXPECT_EQ(readAcceptedSerial(record), 0u) << damaged;
  }
  EXPECT_EQ(test::entryNames(dir), std::vector<std::string>{".vmserial"}) << "no partial file left";
  removeAllQuietly(dir);
}

}  // namespace
}  // namespace vm::signature
