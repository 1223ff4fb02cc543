#pragma once

#include <string>
#include <string_view>

namespace vm::publish {

// A release-notes page in the shape the launcher's page reads: an h2 heading, the notes as
// sibling elements after it, then an element of class "footer", all inside a "container".
//
// The notes are plain text, escaped on the way in: a line "## Title" becomes a heading, lines
// "- entry" (or "* entry") become a bulleted list, other lines become paragraphs, and an empty
// line ends a paragraph or list.
std::string renderReleaseNotes(std::string_view heading, std::string_view notes,
                               std::string_view footer);

}  // namespace vm::publish
