#pragma once

#include <string>
#include <string_view>

namespace vm {

// `text` without white space at either end: the ASCII white space (tab, line feed, vertical tab,
// form feed, carriage return, space) and the other Unicode space, line and paragraph separators,
// read as UTF-8. Bytes that are not well-formed UTF-8 are never white space.
std::string_view trimSpace(std::string_view text);

// `text` with every ASCII capital letter made small; other bytes as they are, whatever the
// locale, so that a comparison never depends on the user's language settings.
std::string lowerAscii(std::string text);
char lowerAscii(char c);

// `text` with its first byte made small as lowerAscii does: a library's sentence ("No such
// file") read as the cause at the end of one of our messages ("...: no such file").
std::string lowerFirst(std::string text);

// Whether `text` begins with `prefix`, ASCII letters compared without regard to case.
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// The JSON library's exception text without the "[json.exception.<kind>.<id>] " tag it begins
// with, which means nothing to a reader.
std::string withoutJsonTag(std::string_view what);

}  // namespace vm
