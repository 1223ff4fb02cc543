#pragma once

#include <string_view>

namespace vm {

// `text` without white space at either end: the ASCII white space (tab, line feed, vertical tab,
// form feed, carriage return, space) and the other Unicode space, line and paragraph separators,
// read as UTF-8. Bytes that are not well-formed UTF-8 are never white space.
std::string_view trimSpace(std::string_view text);

}  // namespace vm
