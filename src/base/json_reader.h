#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_keys.h"

namespace vm::json {

// The JSON types a record's field may take.
enum class Kind { Text, Integer, Flag, List, Object };

// Parses `text`, which must be one JSON value and nothing else; the error is the parser's own
// words.
Result<Document> parse(std::string_view text);
// Parses the first JSON value of `text`; whatever follows it is ignored.
Result<Document> parseFirstValue(std::string_view text);

// The one wording of every refused value: "<what> must be <kind>, got <its type>"; a number
// refused as an integer is shown ("number 1.5", "number 9223372036854775808 (out of range)").
Error wrongKind(std::string_view what, Kind kind, const Document& value);

// Reads the fields of a record from one JSON object by the shared key rule (findMember): each
// field is filled from the member that names it, and is left as it is when none does or its value
// is null. A member that names the field but holds another type fails the read with
// wrongKind's words for `member "<key>"` followed by `where` (" of files[3]").
class MemberReader {
 public:
  explicit MemberReader(const Document& object, std::string where = {});

  Result<> text(std::string_view key, std::string& field) const;
  // A JSON integer that a signed 64-bit field can hold.
  Result<> integer(std::string_view key, std::int64_t& field) const;
  Result<> flag(std::string_view key, bool& field) const;
  // The member that fills `key` when it holds `kind`; nullptr when none fills it.
  Result<const Document*> member(std::string_view key, Kind kind) const;

 private:
  const Document& object_;
  std::string where_;
};

// The first failure of reads done in order, or success.
Result<> firstFailure(std::initializer_list<Result<>> reads);

// Reads a record as the manifests and the settings are read: a null document is the record with
// every field empty, anything but an object is refused with wrongKind's words for `what`
// ("manifest must be an object, got array"), and an object has its fields filled by
// `readFields(object, record)`.
template <class Record, class ReadFields>
Result<Record> readRecord(const Document& document, std::string_view what, ReadFields readFields) {
  Record record;
  if (document.is_null()) return record;
  if (!document.is_object()) return std::unexpected(wrongKind(what, Kind::Object, document));
  if (Result<> read = readFields(document, record); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return record;
}

}  // namespace vm::json
