#include "base/text.h"

#include <string>

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(TrimSpace, TrimsAsciiAndUnicodeSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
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

}  // namespace
}  // namespace vm
