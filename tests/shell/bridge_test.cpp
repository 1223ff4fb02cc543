/*
 * Tests the text that passes between page and program, without a window: call messages in, JSON
 * replies out, and the scripts that deliver events and set up the page's side. A small table of
 * operations covers the possible outcomes of a call, and replies are parsed before comparison, so
 * key order and spacing do not matter.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace vm::shell::bridge {
namespace {

using nlohmann::json;

Operations testOperations() {
  return {
      {"Value",
       [](const json& args) -> Result<json> {
         // Hands the arguments back, so the reply shows what the operation received; a call
         // without "args" arrives as an empty list.
         return json{{"got", args}};
       }},
      {"Nothing", [](const json&) -> Result<json> { return json(); }},
      {"Failing",
       [](const json&) -> Result<json> { return fail("failed to fetch manifest: timeout"); }},
      {"Throwing",
       [](const json&) -> Result<json> { throw std::runtime_error("stray exception"); }},
  };
}

// A null result leaves "value" out of the reply altogether. An exception thrown by an operation
// becomes an error reply like a returned failure, and does not leave `answer`.
TEST(BridgeAnswer, RepliesWithTheResultTheErrorTextOrWhyTheCallIsRefused) {
  struct Case {
    std::string message;
    json reply;
  };
  const std::vector<Case> cases = {
      {R"({"op":"Value","args":[1,"two"]})", {{"ok", true}, {"value", {{"got", {1, "two"}}}}}},
      {R"({"op":"Value"})", {{"ok", true}, {"value", {{"got", json::array()}}}}},
      {R"({"op":"Nothing","args":[]})", {{"ok", true}}},
      {R"({"op":"Failing","args":[]})",
       {{"ok", false}, {"error", "failed to fetch manifest: timeout"}}},
      {R"({"op":"Throwing","args":[]})", {{"ok", false}, {"error", "stray exception"}}},
      {R"({"op":"Missing","args":[]})", {{"ok", false}, {"error", "unknown operation: Missing"}}},
      {R"({"op":"Value","args":{"not":"a list"}})",
       {{"ok", false}, {"error", "malformed call from the page"}}},
      {R"({"args":[]})", {{"ok", false}, {"error", "malformed call from the page"}}},
      {"not json at all", {{"ok", false}, {"error", "malformed call from the page"}}},
  };
  const Operations operations = testOperations();
  for (const Case& c : cases) {
    EXPECT_EQ(json::parse(answer(operations, c.message)), c.reply) << c.message;
  }
}

// The JSON library by default throws when it serialises text that is not UTF-8. Just the readable
// start is compared, so the form in which the bad bytes arrive is left open.
TEST(BridgeAnswer, TextThatIsNotUtf8StillMakesAReadableReply) {
  Operations operations{
      {"Bad", [](const json&) -> Result<json> { return fail("path \xff\xfe broken"); }}};
  const json reply = json::parse(answer(operations, R"({"op":"Bad"})"));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("path "));
}

TEST(BridgeEventScript, PassesNameAndPayloadAsLiteralsTheScriptCannotBreakOutOf) {
  // An event without payload passes the literal undefined, and the && makes the script do nothing
  // while the page has no such function.
  EXPECT_EQ(eventScript("updateComplete", std::nullopt),
            R"(window.__vaelmoorEmit&&window.__vaelmoorEmit("updateComplete",undefined);)");
  EXPECT_EQ(eventScript("statusUpdate", json("Up to date!")),
            R"(window.__vaelmoorEmit&&window.__vaelmoorEmit("statusUpdate","Up to date!");)");
  // Quotes, line separators and non-ASCII text travel escaped, whole.
  const std::string script = eventScript("x\");alert(1);(\"", json("a\u2028b\"</script>ü"));
  EXPECT_EQ(
      script,
      R"(window.__vaelmoorEmit&&window.__vaelmoorEmit("x\");alert(1);(\"","a\u2028b\"</script>\u00fc");)");
}

TEST(BridgePageScript, BindsTheOperationsUnderTheGivenName) {
  const std::string script = pageScript("App", testOperations());
  EXPECT_NE(script.find("window.bridge"), std::string::npos);
  // The names come out sorted, not in the order in which testOperations lists them.
  EXPECT_NE(
      script.find(R"(({"name":"App","operations":["Failing","Nothing","Throwing","Value"]}))"),
      std::string::npos);
}

}  // namespace
}  // namespace vm::shell::bridge
