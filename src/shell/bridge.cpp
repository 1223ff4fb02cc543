/*
 * Builds the text that passes between the page and the program: the injected script, the reply to
 * a call and the script that delivers an event. For a call, answer has parseCall check the
 * message, looks the operation up by name, runs it and wraps its value or error in an envelope.
 * JSON sent to the page goes through literal, so it can also stand inside JavaScript source.
 */
#include "shell/bridge.h"

#include <exception>

#include <fmt/format.h>

#include "embedded/shellScripts.h"

namespace vm::shell::bridge {
namespace {

using nlohmann::json;

// JSON as a JavaScript literal: ASCII only, and text that is not UTF-8 is replaced rather than
// allowed to throw.
std::string literal(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string scriptText(std::string_view path) {
  const EmbeddedFile* file = embedded::shellScripts().find(path);
  if (file == nullptr) return {};
  return {reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()};
}

std::string errorReply(std::string_view text) {
  return literal(json{{"ok", false}, {"error", std::string(text)}});
}

}  // namespace

std::string pageScript(std::string_view boundName, const Operations& operations) {
  json names = json::array();
  for (const auto& entry : operations) names.push_back(entry.first);
  const json config{{"name", std::string(boundName)}, {"operations", names}};
  // The configuration becomes the argument of a call, so bridge.js has to be an expression that
  // yields a function.
  return fmt::format("{}({});\n", scriptText("bridge.js"), literal(config));
}

Result<Call> parseCall(std::string_view message) {
  // The false turns off parse exceptions; bad JSON comes back as a discarded value instead.
  json parsed = json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("malformed call from the page");
  const auto op = parsed.find("op");
  if (op == parsed.end() || !op->is_string()) return fail("malformed call from the page");
  Call call{.operation = op->get<std::string>()};
  const auto args = parsed.find("args");
  // Missing or null args leave the empty array in place, so an operation is always handed an
  // array.
  if (args != parsed.end() && !args->is_null()) {
    if (!args->is_array()) return fail("malformed call from the page");
    call.args = std::move(*args);
  }
  return call;
}

std::string answer(const Operations& operations, std::string_view message) {
  Result<Call> call = parseCall(message);
  if (!call) return errorReply(call.error().text());
  const auto entry = operations.find(call->operation);
  if (entry == operations.end()) return errorReply("unknown operation: " + call->operation);

  Result<json> result = fail("operation failed");
  try {
    result = entry->second(call->args);
  } catch (const std::exception& e) {
    // Operations report failure as values; this only keeps a stray exception from ending the
    // process on the call's thread.
    result = fail(e.what());
  }
  if (!result) return errorReply(result.error().text());
  json reply{{"ok", true}};
  if (!result->is_null()) reply["value"] = std::move(*result);
  return literal(reply);
}

std::string eventScript(std::string_view name, const std::optional<nlohmann::json>& payload) {
  // The guard makes the event a no-op while the page has no __vaelmoorEmit. An absent payload
  // arrives as undefined, a JSON null payload as null.
  return fmt::format("window.__vaelmoorEmit&&window.__vaelmoorEmit({},{});",
                     literal(json(std::string(name))), payload ? literal(*payload) : "undefined");
}

}  // namespace vm::shell::bridge
