#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vm::tools {

using OptionNames = std::set<std::string, std::less<>>;

// The options of one command line, written "--name value" or "--name=value"; only names the
// command knows, each at most once unless the command lets it repeat.
class CommandOptions {
 public:
  static Result<CommandOptions> read(std::span<const std::string_view> args,
                                     const OptionNames& known, const OptionNames& repeatable = {});

  Result<std::string> required(std::string_view name) const;
  std::optional<std::string> optional(std::string_view name) const;
  // Every value of a repeatable option, in the order given.
  std::vector<std::string> every(std::string_view name) const;

 private:
  std::multimap<std::string, std::string, std::less<>> values_;
};

// True when any argument asks for help ("-h", "--help").
bool asksForHelp(std::span<const std::string_view> args);

}  // namespace vm::tools
