#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vm::updater_tool {

// What the command line asks for. Every flag is false unless given.
struct Flags {
  bool check = false;
  bool apply = false;
  bool silent = false;
  // --limit-rate <bytes per second>: the download's speed limit; 0 (the default): none.
  std::int64_t limitRate = 0;
};

// -h or -help: print the flag list and end with success.
struct HelpRequested {};

// The command line could not be read; `message` says why, in lower case.
struct Refused {
  std::string message;
};

using ParseOutcome = std::variant<Flags, HelpRequested, Refused>;

// Reads the arguments behind the program name. A flag has one or two leading dashes and may carry
// a value after "=" (true/false, 1/0, t/f in any of the usual spellings). Reading stops at the
// first argument that is not a flag, or after a lone "--"; everything after it is ignored.
// -limit-rate takes a whole number of bytes per second, after "=" or as the next argument.
ParseOutcome parseFlags(std::span<const std::string_view> args);

// The flags with their help texts, one flag per line, for -h and for a refused command line.
std::string flagList();

}  // namespace vm::updater_tool
