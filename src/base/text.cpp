#include "base/text.h"

#include <cstddef>

namespace vm {
namespace {

// Length in bytes of the white-space character that `text` begins with, or 0.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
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
    if (leadingSpace(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

}  // namespace vm
