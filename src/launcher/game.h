#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace vm::launcher {

// Where the game lives: InstallDir joined with GameExe (GameExe may name a file in a subfolder).
std::string gamePath(const config::Config& config);

// The name the running game has in the process list: the last element of gamePath.
std::string gameImageName(const config::Config& config);

// Starts the game with no arguments in InstallDir, in a session of its own so that it outlives
// the launcher, standard streams on the null device. Returns at once; nobody waits for the game.
Result<> LaunchGame(const config::Config& config);

// Whether a process whose image name is exactly gameImageName (letter case included) runs.
// Any failure to read the process list answers false.
bool IsGameRunning(const config::Config& config);

}  // namespace vm::launcher
