#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "publish/game_release.h"
#include "publish/launcher_release.h"

namespace vm::publish {

struct HelpRequest {};

using Command = std::variant<HelpRequest, GameReleaseOptions, LauncherReleaseOptions>;

// Reads the arguments after the program name: a subcommand ("game" or "launcher"), then options
// written "--name value" or "--name=value". Errors name the offending argument; the caller
// adds the usage text.
Result<Command> parseCommandLine(std::span<const std::string_view> args);

std::string usageText();

}  // namespace vm::publish
