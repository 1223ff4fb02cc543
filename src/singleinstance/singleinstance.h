#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace vm::singleinstance {

// One launcher per user session. `Check` claims `mutexName` for this process: true when this is
// the first launcher, false when another one of the same user already holds the name. The claim
// lasts until the process ends; nothing needs releasing.
Result<bool> Check(std::string_view mutexName);

// Asks the launcher that holds the name (see Check) to show, restore and raise its window titled
// `windowTitle`. Fails with "window not found" when no launcher answers or none has that window.
Result<> BringExistingToFront(std::string_view windowTitle);

// In the first launcher: what to do when a later start asks for the window titled `windowTitle`.
// Returns whether such a window exists and was brought forward. Runs on a thread of the guard's
// own, so the handler must hand the work to the thread that owns the window and should answer
// within a second or two; the asking process gives up after a few seconds.
using BringToFrontHandler = std::function<bool(std::string_view windowTitle)>;
void SetBringToFrontHandler(BringToFrontHandler handler);

}  // namespace vm::singleinstance
