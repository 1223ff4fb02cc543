/*
 * Works out how long the demo game runs and which version it shows; a malformed lifetime is
 * returned as an error, while a version that cannot be read becomes a placeholder word.
 */
#include "demogame/demo_settings.h"

#include <charconv>
#include <fstream>

namespace vm::demo {
namespace {

// The number must use up the whole text and lie from 0 to 86400: "90" gives 90 s, while "5s" fails
// because parsing stops before the end.
Result<std::chrono::seconds> parseSeconds(std::string_view text) {
  long long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 0 ||
      seconds > 24 * 60 * 60)
    return failf("invalid number of seconds {:?}", text);
  return std::chrono::seconds(seconds);
}

}  // namespace

Result<std::chrono::seconds> readLifetime(std::span<const std::string_view> args,
                                          const char* environmentValue) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--seconds") {
      if (i + 1 >= args.size()) return fail("option --seconds needs a value");
      return parseSeconds(args[i + 1]);
    }
    // The prefix is 10 characters long, so "--seconds=7" leaves "7".
    if (args[i].starts_with("--seconds=")) return parseSeconds(args[i].substr(10));
  }
  if (environmentValue != nullptr && *environmentValue != '\0')
    return parseSeconds(environmentValue);
  return kDefaultLifetime;
}

std::string readReleaseVersion(const std::filesystem::path& gameFolder) {
  std::ifstream file(gameFolder / std::string(kVersionFile));
  std::string line;
  if (!file || !std::getline(file, line)) return "unknown";
  // Trimming '\r' as well lets a file with Windows line ends give the same version.
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "unknown";
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

}  // namespace vm::demo
