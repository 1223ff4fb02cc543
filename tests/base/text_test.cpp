/*
 * Checks the helpers that trim white space, fold ASCII letters and strip the JSON library's tag
 * from a message. They are tried on UTF-8 held as plain bytes, with broken sequences among the
 * input. What a helper does not recognise must come back byte for byte.
 */
#include "base/text.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(TrimSpace, TrimsAsciiAndUnicodeSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // Some literals are split because a \x escape takes in every hex digit that follows: "\xff0"
  // would be one escape, not a byte and a "0". Spaces inside the text stay, as in "0.8 .0".
  const Case cases[] = {
      {"0.8.0\r\n", "0.8.0"},
      {" \t0.8.0 \v\f", "0.8.0"},
      {"\u00a00.8.0\u3000\u2028", "0.8.0"},
      {"\u200a\u0085", ""},
      {"  \n", ""},
      {"0.8 .0", "0.8 .0"},
      {"0.8.0\u200b", "0.8.0\u200b"},  // a zero-width space is not white space
      {"\xff"
       "0.8.0\xc2",
       "\xff"
       "0.8.0\xc2"},  // broken UTF-8 stays as it is
      {"\xc0\xa0"
       "0.8.0",
       "\xc0\xa0"
       "0.8.0"},  // nor is a space written in too many bytes one
      {"\xe2\x80"
       "A0.8.0\xe2\x80",
       "\xe2\x80"
       "A0.8.0\xe2\x80"},  // a cut-off space never takes the letter after it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.text), c.trimmed) << c.text;
  }
}

TEST(AsciiCase, LeavesEveryByteButAsciiLettersAlone) {
  EXPECT_EQ(lowerAscii("Connection RESET by peer"), "connection reset by peer");
  EXPECT_EQ(lowerAscii("\xc3\x89LAN \xc3\xa9"), "\xc3\x89lan \xc3\xa9");  // É and é stay
  EXPECT_EQ(lowerFirst("No such file"), "no such file");
  EXPECT_EQ(lowerFirst("\xc3\x89"
                       "chec"),
            "\xc3\x89"
            "chec");
  EXPECT_EQ(lowerFirst(""), "");

  struct Case {
    std::string_view text;
    std::string_view prefix;
    bool starts;
  };
  // An empty prefix matches any text, while a text shorter than its prefix, such as "https:", does
  // not match.
  const Case cases[] = {
      {"HTTPS://host/", "https://", true},
      {"Content-Range: bytes 0-1/2", "content-range:", true},
      {"http://host/", "HTTP://", true},
      {"https:", "https://", false},
      {"\xc3\x89tag", "\xc3\xa9tag", false},  // no folding beyond ASCII
      {"anything", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startsWithNoCase(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
  }
}

TEST(WithoutJsonTag, DropsOnlyTheLibrarysTag) {
  EXPECT_EQ(withoutJsonTag("[json.exception.parse_error.101] parse error at line 1, column 1: "
                           "syntax error"),
            "parse error at line 1, column 1: syntax error");
  EXPECT_EQ(withoutJsonTag("[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF"),
            "invalid UTF-8 byte at index 2: 0xFF");
  EXPECT_EQ(withoutJsonTag("[other] words"), "[other] words");
  // A tag with no message after it is kept, so the reader is not left with an empty error.
  EXPECT_EQ(withoutJsonTag("[json.exception.parse_error.101]"), "[json.exception.parse_error.101]");
}

}  // namespace
}  // namespace vm
