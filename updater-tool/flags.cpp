/*
 * Parses the updater's command line into Flags and builds the usage text. parseFlags goes from
 * left to right and stops at the first argument that isn't a flag; what follows is not looked at.
 * Switches come from the kFlags table, which flagList also prints, while the rate limit is handled
 * apart because it takes a number. The first bad flag ends parsing with a Refused that holds the
 * message.
 */
#include "flags.h"

#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include <vaelmoor/product.h>

namespace vm::updater_tool {
namespace {

struct FlagDefinition {
  std::string_view name;
  std::string_view help;
  // Points to the member of Flags to set, so a new switch needs only a table row and a bool
  // member.
  bool Flags::*field;
};

constexpr std::array<FlagDefinition, 3> kFlags{{
    {"check", "Check for updates", &Flags::check},
    {"apply", "Apply available update", &Flags::apply},
    {"silent", "Run silently without prompts", &Flags::silent},
}};

const FlagDefinition* findFlag(std::string_view name) {
  for (const FlagDefinition& definition : kFlags) {
    if (definition.name == name) return &definition;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

constexpr std::string_view kLimitRate = "limit-rate";
constexpr std::string_view kLimitRateHelp = "Limit download speed (bytes per second, 0: none)";

// Accepts decimal digits that fill the whole text: "10k", an empty text, a leading plus and a
// number too large for 64 bits are all refused.
std::optional<std::int64_t> parseRate(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

ParseOutcome parseFlags(std::span<const std::string_view> args) {
  Flags flags;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string_view arg = args[at];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an ordinary argument
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends the flags
    }
    // Catches "---check" and "-=1"; body has at least one character here.
    if (body[0] == '-' || body[0] == '=') return Refused{fmt::format("bad flag syntax: {}", arg)};

    const std::size_t equals = body.find('=');
    // Without an equals sign the position is npos, and substr takes the whole body.
    const std::string_view name = body.substr(0, equals);
    if (name == kLimitRate) {
      std::string_view text;
      if (equals != std::string_view::npos) {
        text = body.substr(equals + 1);
      } else if (at + 1 < args.size()) {
        // Takes the next argument whatever it looks like, so "-limit-rate -check" fails on the
        // value "-check".
        text = args[++at];
      } else {
        return Refused{fmt::format("flag needs an argument: -{}", name)};
      }
      const std::optional<std::int64_t> rate = parseRate(text);
      if (!rate) return Refused{fmt::format("invalid value {:?} for -{}", text, name)};
      flags.limitRate = *rate;
      continue;
    }
    const FlagDefinition* definition = findFlag(name);
    if (definition == nullptr) {
      if (name == "h" || name == "help") return HelpRequested{};
      return Refused{fmt::format("flag provided but not defined: -{}", name)};
    }
    // A switch takes a value only after an equals sign. In "-check false" the flag is set to true,
    // and "false" then ends the parsing.
    bool value = true;
    if (equals != std::string_view::npos) {
      const std::string_view text = body.substr(equals + 1);
      const std::optional<bool> parsed = parseBool(text);
      if (!parsed) return Refused{fmt::format("invalid boolean value {:?} for -{}", text, name)};
      value = *parsed;
    }
    // A repeated flag overwrites the earlier value, so the last one counts.
    flags.*(definition->field) = value;
  }
  return flags;
}

std::string flagList() {
  std::string list = fmt::format("Usage of {}:\n", product::kUpdaterExeName);
  for (const FlagDefinition& definition : kFlags) {
    // Pads names to eight columns; a name that long would run straight into its help text.
    list += fmt::format("  -{:<8}{}\n", definition.name, definition.help);
  }
  list += fmt::format("  -{} <n>  {}\n", kLimitRate, kLimitRateHelp);
  return list;
}

}  // namespace vm::updater_tool
