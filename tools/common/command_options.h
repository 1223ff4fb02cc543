#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vm::tools {

// The options of one command line, written "--name value" or "--name=value"; each name at most
// once and only names the command knows.
class CommandOptions {
 public:
  static Result<CommandOptions> read(std::span<const std::string_view> args,
                                     const std::set<std::string, std::less<>>& known);

  Result<std::string> required(std::string_view name) const;
  std::optional<std::string> optional(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// True when any argument asks for help ("-h", "--help").
bool asksForHelp(std::span<const std::string_view> args);

}  // namespace vm::tools
