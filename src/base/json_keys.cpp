#include "base/json_keys.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/text.h"

namespace vm::json {
namespace {

// `key` with its letter case folded to lower-case ASCII. Besides ASCII, two letters fold into
// ASCII under Unicode's simple case folding: U+017F (long s) and U+212A (Kelvin sign). Every
// other byte is kept, so no other non-ASCII letter matches an ASCII key.
std::string foldCase(std::string_view key) {
  constexpr std::string_view kLongS = "\u017F";
  constexpr std::string_view kKelvinSign = "\u212A";
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i).starts_with(kLongS)) {
      folded += 's';
      i += kLongS.size() - 1;
    } else if (key.substr(i).starts_with(kKelvinSign)) {
      folded += 'k';
      i += kKelvinSign.size() - 1;
    } else {
      folded += lowerAscii(key[i]);
    }
  }
  return folded;
}

}  // namespace

bool fitsInt64(const Document& value) {
  return value.is_number_integer() &&
         (!value.is_number_unsigned() ||
          value.get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

bool keyNamesField(std::string_view key, std::string_view fieldKey) {
  return key == fieldKey || foldCase(key) == foldCase(fieldKey);
}

std::expected<const Document*, Member> findMember(
    const Document& object, std::string_view fieldKey,
    const std::function<bool(const Document&)>& accepts) {
  const Document* exact = nullptr;
  const Document* folded = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (!keyNamesField(key, fieldKey)) continue;
    if (!value.is_null() && !accepts(value)) return std::unexpected(Member{key, &value});
    (key == fieldKey ? exact : folded) = &value;
  }
  const Document* found = exact != nullptr ? exact : folded;
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

}  // namespace vm::json
