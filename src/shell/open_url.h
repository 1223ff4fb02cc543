#pragma once

#include <string_view>

#include "base/error.h"

namespace vm::shell {

// True for an absolute http or https address ("https://host..."), letter case of the scheme
// aside. Everything else (file:, javascript:, custom schemes, relative text) is refused, since
// the address comes from the page and the browser launcher would open any of them.
bool isBrowserAddress(std::string_view url);

// Opens `url` in the user's default browser when it is a browser address; the address reaches
// the launcher program as one argument and never passes through a shell.
Result<> openInBrowser(std::string_view url);

// Starts the system's browser launcher with `url` as its only argument (platform part).
Result<> launchBrowser(std::string_view url);

}  // namespace vm::shell
