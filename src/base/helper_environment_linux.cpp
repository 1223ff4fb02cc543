#include "base/helper_environment.h"

#include <cstdlib>
#include <optional>
#include <string_view>

extern char** environ;

namespace vm {
namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// glibc's own starting threshold, held fixed.
constexpr std::string_view kHelperTunable = "glibc.malloc.mmap_threshold=131072";

struct Given {
  bool tuned = false;
  std::optional<std::string> tunables;  // as this process was given them
};

Given& given() {
  static Given state;
  return state;
}

}  // namespace

void tuneHelperProcessAllocator() {
  Given& state = given();
  if (state.tuned) return;
  const char* current = std::getenv(kTunables);
  if (current != nullptr) state.tunables = current;
  // The user's own tunables stay; a later entry for the same tunable wins.
  std::string tunables = state.tunables ? *state.tunables + ":" : std::string();
  tunables += kHelperTunable;
  if (setenv(kTunables, tunables.c_str(), 1) == 0) state.tuned = true;
}

ProgramEnvironment::ProgramEnvironment() {
  const Given& state = given();
  const std::string prefix = std::string(kTunables) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (state.tuned && text.starts_with(prefix)) continue;
    entries_.emplace_back(text);
  }
  if (state.tuned && state.tunables) entries_.push_back(prefix + *state.tunables);
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace vm
