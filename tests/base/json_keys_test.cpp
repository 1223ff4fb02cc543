/*
 * Checks which member of a JSON object fills a named field when keys differ in case, repeat, or
 * hold null or another type. Each document is parsed and given to findMember with a test for
 * strings, and the result is compared with the expected value or refusal.
 */
#include "base/json_keys.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vm::json {
namespace {

struct Case {
  const char* name;
  const char* document;
  // The value that fills the field "version" ("" when none does), or nothing when a member
  // that names the field is not a string.
  std::optional<std::string> filled;
};

TEST(JsonKeys, OneRuleForWhichMemberFillsAField) {
  // The exact key wins wherever it stands; otherwise the last other spelling in the document does.
  // Sorted keys would put "VERSION" before "Version" and wrongly give "b" instead of "c". Unicode
  // folds U+017F to s but leaves U+0131 apart from i.
  const Case cases[] = {
      {"exact key", R"({"version": "a"})", "a"},
      {"only another spelling", R"({"VERSION": "b"})", "b"},
      {"both spellings: the exact one wins", R"({"version": "a", "Version": "b"})", "a"},
      {"whichever comes first", R"({"Version": "b", "version": "a"})", "a"},
      {"several other spellings: the last one", R"({"Version": "b", "VERSION": "c"})", "c"},
      {"a duplicate key keeps its last value", R"({"version": "a", "version": "b"})", "b"},
      {"long s folds to s", R"({"ver\u017Fion": "s"})", "s"},
      {"dotless i is no i", R"({"vers\u0131on": "x"})", ""},
      {"a blank makes another key", R"({"version ": "x"})", ""},
      {"no such member", R"({"other": "x"})", ""},
      {"null leaves the field empty", R"({"version": null})", ""},
      {"an exact null wins too", R"({"version": null, "Version": "b"})", ""},
      {"a null spelling beside a value", R"({"Version": null, "version": "a"})", "a"},
      {"a non-string value", R"({"version": 140})", std::nullopt},
      {"an unused spelling must hold the type too", R"({"version": "a", "Version": 1})",
       std::nullopt},
      {"a non-string other spelling", R"({"VERSION": ["a"]})", std::nullopt},
      {"other members hold what they like", R"({"version": "a", "versions": 1})", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document object = Document::parse(c.document);
    const auto found =
        findMember(object, "version", [](const Document& value) { return value.is_string(); });
    // A refusal names the offending member, which may be a spelling that would not have been used.
    if (!c.filled) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(keyNamesField(found.error().key, "version"));
      EXPECT_FALSE(found.error().value->is_string());
      continue;
    }
    ASSERT_TRUE(found) << "refused member " << found.error().key;
    // A null pointer stands for both an absent member and a null one, so null passes although it
    // is no string.
    EXPECT_EQ(*found == nullptr ? "" : (*found)->get<std::string>(), *c.filled);
  }
}

}  // namespace
}  // namespace vm::json
