/*
 * Checks that JSON members are read into typed fields or refused in one wording, and that parsing
 * takes either the whole text or just its first value. Each table row goes through readRecord,
 * which parses, insists on an object and then reads three members. The outcome is flattened to one
 * string, so fields and error texts are compared the same way.
 */
#include "base/json_reader.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vm::json {
namespace {

struct Record {
  std::string name;
  std::int64_t size = 0;
  bool flag = false;
};

// Reads the three fields the way the manifests and the settings do.
Result<Record> readRecord(std::string_view text) {
  auto document = parse(text);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(wrongKind("record", Kind::Object, *document));
  Record record;
  const MemberReader reader(*document, " of record");
  // The list is built before the loop starts, so all three members are read even when the first
  // one fails. The loop then returns the first failure in the order name, size, flag.
  for (auto read : {reader.text("name", record.name), reader.integer("size", record.size),
                    reader.flag("flag", record.flag)}) {
    if (!read) return std::unexpected(read.error());
  }
  return record;
}

TEST(JsonReader, FillsFieldsOrSaysWhichMemberHoldsWhatInOneWording) {
  struct Case {
    const char* document;
    // The fields read ("name/size/flag"), or the error's text.
    std::string outcome;
  };
  // Member names match in any case, and a null or absent member leaves the field's default, hence
  // "/0/0". 9223372036854775807 is the largest 64-bit signed value; one more is refused as out of
  // range.
  const Case cases[] = {
      {R"({"name": "a", "size": -3, "flag": true})", "a/-3/1"},
      {R"({"NAME": "b", "Size": 9223372036854775807, "other": [1]})", "b/9223372036854775807/0"},
      {R"({"name": null, "size": null, "flag": null})", "/0/0"},
      {R"({"name": 5})", R"(member "name" of record must be a string, got number)"},
      {R"({"name": "a", "Name": ["b"]})", R"(member "Name" of record must be a string, got array)"},
      {R"({"size": "1234"})", R"(member "size" of record must be an integer, got string)"},
      {R"({"size": 1.5})", R"(member "size" of record must be an integer, got number 1.5)"},
      {R"({"size": 9223372036854775808})",
       R"(member "size" of record must be an integer, got number 9223372036854775808 (out of range))"},
      {R"({"flag": "true"})", R"(member "flag" of record must be true or false, got string)"},
      {R"({"flag": 1})", R"(member "flag" of record must be true or false, got number)"},
      {"[]", "record must be an object, got array"},
      {R"("text")", "record must be an object, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const Result<Record> read = readRecord(c.document);
    EXPECT_EQ(read ? read->name + "/" + std::to_string(read->size) + "/" +
                         std::to_string(static_cast<int>(read->flag))
                   : read.error().text(),
              c.outcome);
  }
}

TEST(JsonReader, ParsesTheWholeTextOrItsFirstValueInTheParsersWords) {
  const Result<Document> broken = parse(R"({"name": )");
  ASSERT_FALSE(broken);
  // The text is nine characters long, so column 10 is just past its end. The rest of the message
  // is the library's own and is not compared.
  EXPECT_TRUE(broken.error().text().starts_with("parse error at line 1, column 10: "))
      << broken.error().text();

  EXPECT_FALSE(parse("{} trailing"));
  const Result<Document> first = parseFirstValue(R"({"name": "a"} trailing)");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->at("name"), "a");

  const Result<Document> empty = parseFirstValue("");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().text().starts_with("[json."));
}

}  // namespace
}  // namespace vm::json
