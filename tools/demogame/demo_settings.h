#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vm::demo {

// Where the demo game finds its release's version: a data file that ships in the release, so
// two releases of the same program show different versions.
inline constexpr std::string_view kVersionFile = "data/release.txt";

inline constexpr std::chrono::seconds kDefaultLifetime{5};

// The launcher starts the game without arguments, so the lifetime can also come from the
// environment (the tests shorten it there).
inline constexpr const char* kLifetimeVariable = "VAELMOOR_DEMO_GAME_SECONDS";

struct DemoSettings {
  std::string version;
  std::chrono::seconds lifetime = kDefaultLifetime;
};

// The lifetime from "--seconds N" if given, else from the environment variable, else the
// default; a bad number is an error.
Result<std::chrono::seconds> readLifetime(std::span<const std::string_view> args,
                                          const char* environmentValue);

// The release's version: the first line of kVersionFile below `gameFolder`, trimmed, or
// "unknown" when the file cannot be read.
std::string readReleaseVersion(const std::filesystem::path& gameFolder);

}  // namespace vm::demo
