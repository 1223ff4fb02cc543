#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shell/shell.h"

namespace vm::shell::bridge {

// The page-side half of the bridge, as the user script injected at document start: binds
// `operations` under window.bridge.<boundName> and sets up on/off and the drag region.
std::string pageScript(std::string_view boundName, const Operations& operations);

// One call from the page: {"op": name, "args": [...]}.
struct Call {
  std::string operation;
  nlohmann::json args = nlohmann::json::array();
};

Result<Call> parseCall(std::string_view message);

// Runs the call's operation (on the caller's thread) and returns the reply envelope for the page:
// {"ok":true,"value":...} (no value for a null result) or {"ok":false,"error":text}. A message
// that is no call and a name that is no operation are answered with an error too.
std::string answer(const Operations& operations, std::string_view message);

// The script that hands one event to the page's listeners.
std::string eventScript(std::string_view name, const std::optional<nlohmann::json>& payload);

}  // namespace vm::shell::bridge
