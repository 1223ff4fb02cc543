/*
 * Parses a command line into a multimap of names and values, stopping with an error at the first
 * argument that breaks the rules. Names are checked only in read; a lookup of an undeclared name
 * just finds nothing. asksForHelp works on the raw arguments, so it can be asked before read
 * refuses "-h".
 */
#include "common/command_options.h"

namespace vm::tools {

Result<CommandOptions> CommandOptions::read(std::span<const std::string_view> args,
                                            const OptionNames& known,
                                            const OptionNames& repeatable) {
  CommandOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) return failf("unexpected argument {:?}", arg);
    std::string name(arg.substr(2));
    std::string value;
    const auto equals = name.find('=');
    // Only the first '=' splits: "--a=b=c" gives a the value "b=c", and "--a=" gives an empty
    // value.
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (!known.contains(name) && !repeatable.contains(name))
      return failf("unknown option --{}", name);
    if (equals == std::string::npos) {
      if (i + 1 >= args.size()) return failf("option --{} needs a value", name);
      // The next argument is taken whatever it looks like, so "--a --b" gives a the value "--b".
      value = args[++i];
    }
    if (options.values_.contains(name) && !repeatable.contains(name))
      return failf("option --{} is given twice", name);
    // A multimap adds equal keys after the existing ones, which gives every() its order.
    options.values_.emplace(std::move(name), std::move(value));
  }
  return options;
}

Result<std::string> CommandOptions::required(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return failf("missing option --{}", name);
  return it->second;
}

std::optional<std::string> CommandOptions::optional(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> CommandOptions::every(std::string_view name) const {
  std::vector<std::string> values;
  const auto [first, last] = values_.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

bool asksForHelp(std::span<const std::string_view> args) {
  for (const std::string_view arg : args) {
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

}  // namespace vm::tools
