/*
 * Parses JSON with nlohmann's parser, turning its exceptions into errors, and fills record fields
 * from an object's members. The typed reads go through fill, which asks member for a value whose
 * type has already been checked, so the conversion that follows meets only the matching type.
 */
#include "base/json_reader.h"

#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace vm::json {
namespace {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a string";
    case Kind::Integer:
      return "an integer";
    case Kind::Flag:
      return "true or false";
    case Kind::List:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "";
}

bool hasKind(const Document& value, Kind kind) {
  switch (kind) {
    case Kind::Text:
      return value.is_string();
    case Kind::Integer:
      // Refuses 1.0 as well, which the parser holds as a floating-point number.
      return fitsInt64(value);
    case Kind::Flag:
      return value.is_boolean();
    case Kind::List:
      return value.is_array();
    case Kind::Object:
      return value.is_object();
  }
  return false;
}

// The type of a refused value; a number refused where an integer belongs is shown, since its
// type alone would not say what is wrong with it.
std::string describe(const Document& value, Kind kind) {
  if (kind != Kind::Integer || !value.is_number()) return value.type_name();
  if (value.is_number_float()) return "number " + value.dump();
  // Only refused values come here, so an integer at this point lies above the signed 64-bit
  // maximum.
  return "number " + value.dump() + " (out of range)";
}

template <class Field>
Result<> fill(const MemberReader& reader, std::string_view key, Kind kind, Field& field) {
  auto found = reader.member(key, kind);
  if (!found) return std::unexpected(std::move(found.error()));
  // With no member or a null one the field is not touched, so a default set beforehand survives.
  if (*found != nullptr) field = (*found)->template get<Field>();
  return {};
}

}  // namespace

Result<Document> parse(std::string_view text) {
  try {
    return Document::parse(text);
  } catch (const Document::exception& error) {
    return fail(withoutJsonTag(error.what()));
  }
}

// Text without any value, such as an empty one, is an error.
Result<Document> parseFirstValue(std::string_view text) {
  Document document;
  try {
    std::istringstream stream{std::string(text)};
    stream >> document;  // the stream form stops after the first value
  } catch (const Document::exception& error) {
    return fail(withoutJsonTag(error.what()));
  }
  return document;
}

Error wrongKind(std::string_view what, Kind kind, const Document& value) {
  return Error(fmt::format("{} must be {}, got {}", what, kindName(kind), describe(value, kind)));
}

// The reads have already run, in list order, when this looks at them: if the second of three
// failed, the third may still have filled its field.
Result<> firstFailure(std::initializer_list<Result<>> reads) {
  for (const Result<>& read : reads) {
    if (!read) return read;
  }
  return {};
}

// Keeps a reference to the object, which must outlive the reader; a temporary must not be passed.
MemberReader::MemberReader(const Document& object, std::string where)
    : object_(object), where_(std::move(where)) {}

// The pointer leads into the object itself and is good only while that stays unchanged.
Result<const Document*> MemberReader::member(std::string_view key, Kind kind) const {
  auto found =
      findMember(object_, key, [kind](const Document& value) { return hasKind(value, kind); });
  if (!found) {
    // Names the key as the document spells it: for the field "size", a member "Size" holding "12"
    // gives: member "Size" must be an integer, got string.
    return std::unexpected(wrongKind(fmt::format("member \"{}\"{}", found.error().key, where_),
                                     kind, *found.error().value));
  }
  return *found;
}

Result<> MemberReader::text(std::string_view key, std::string& field) const {
  return fill(*this, key, Kind::Text, field);
}

Result<> MemberReader::integer(std::string_view key, std::int64_t& field) const {
  return fill(*this, key, Kind::Integer, field);
}

Result<> MemberReader::flag(std::string_view key, bool& field) const {
  return fill(*this, key, Kind::Flag, field);
}

}  // namespace vm::json
