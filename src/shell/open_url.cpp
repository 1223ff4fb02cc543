#include "shell/open_url.h"

#include <algorithm>

#include "base/text.h"

namespace vm::shell {

bool isBrowserAddress(std::string_view url) {
  std::string_view rest;
  if (startsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else if (startsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const bool hasHost = !rest.empty() && rest.front() != '/' && rest.front() != ' ';
  // Control characters have no place in an address (a line break could pass for a second one).
  const bool printable = std::ranges::none_of(url, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  return hasHost && printable;
}

Result<> openInBrowser(std::string_view url) {
  if (!isBrowserAddress(url)) {
    return failf("refusing to open \"{}\": only http and https addresses go to the browser", url);
  }
  return launchBrowser(url);
}

}  // namespace vm::shell
