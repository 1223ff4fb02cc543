#pragma once

namespace vm::shell {

// The window tells the page's process, through the shell's extension in that process, that the
// launcher has fallen quiet: no call answered and no event sent for a moment.
inline constexpr const char* kPageRestMessage = "vaelmoor-rest";

// The extension's file name: the web engine loads every module in the folder it is given.
inline constexpr const char* kPageExtensionFile = "vaelmoor-page-rest.so";

}  // namespace vm::shell
