/*
 * Trims white space from UTF-8 text, folds ASCII case and cuts a JSON library's tag off messages.
 * Trimming works on bytes: one helper recognises a space at the front, and the other finds one at
 * the back by trying that helper on short suffixes.
 */
#include "base/text.h"

#include <cstddef>

namespace vm {
namespace {

// Length in bytes of the white-space character that `text` begins with, or 0.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  // Where plain char is signed, a byte such as 0xC2 would be negative and match none of the
  // constants below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (text.size() >= 2 && c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned a = byte(1);
  const unsigned b = byte(2);
  if (c == 0xE1 && a == 0x9A && b == 0x80) return 3;  // U+1680
  if (c == 0xE2 && a == 0x80 && ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF)) {
    return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && a == 0x81 && b == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && a == 0x80 && b == 0x80) return 3;  // U+3000
  return 0;
}

// Length in bytes of the white-space character that `text` ends with, or 0.
std::size_t trailingSpace(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    // The match must fill the whole suffix: without the equality, " x" would count as ending in a
    // space.
    if (leadingSpace(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

// The result points into the caller's bytes, so it must not outlive them.
std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) c = lowerAscii(c);
  return text;
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text.front() = lowerAscii(text.front());
  return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

std::string withoutJsonTag(std::string_view what) {
  constexpr std::string_view kTagStart = "[json.exception.";
  if (what.starts_with(kTagStart)) {
    // If no "] " follows, the text stays whole.
    if (const auto end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace vm
