#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vm::json {

// Documents are read in member order: it decides between several spellings of one key.
using Document = nlohmann::ordered_json;

// One member of a JSON object.
struct Member {
  std::string_view key;
  const Document* value;
};

// Which member fills a record's field whose key is `fieldKey`, by the one rule every reader of
// settings and manifests follows:
// - the member whose key is exactly `fieldKey`; failing that, the last member whose key differs
//   from it only in letter case (Unicode's simple folding: "ſ" folds to "s", the Kelvin sign to
//   "k"; no other non-ASCII letter meets an ASCII one);
// - nullptr when there is none or its value is null: a null member leaves its field empty;
// - every member that names the field, used or not, must hold a value that `accepts` (null
//   always passes); the first that does not, in document order, is the error, and its reader
//   refuses the whole document.
// A key repeated in the document counts once, with its last value: that is what the parser keeps.
std::expected<const Document*, Member> findMember(
    const Document& object, std::string_view fieldKey,
    const std::function<bool(const Document&)>& accepts);

// Whether `value` is a JSON integer that a signed 64-bit field can hold.
bool fitsInt64(const Document& value);

// Whether the member key `key` names the field `fieldKey` in any letter case.
bool keyNamesField(std::string_view key, std::string_view fieldKey);

}  // namespace vm::json
