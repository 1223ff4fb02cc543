/*
 * Turns plain-text notes into a complete HTML page. renderReleaseNotes cuts the notes at line
 * feeds and hands each line to NotesWriter, which appends elements to one string and remembers
 * which paragraph or list is still open. finish() closes that element and gives the string away,
 * so it must come once, after the last line. Text from the caller is escaped where it enters the
 * markup; the finished elements are inserted as they are.
 */
#include "publish/release_notes.h"

#include <fmt/format.h>

namespace vm::publish {
namespace {

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// "# Title", "## Title": hashes, then a blank, then the title.
bool isHeading(std::string_view text) {
  // Hashes alone give npos, which passes the first test, so the second must come before the
  // indexing. "#Title" has no blank after the hash and becomes paragraph text.
  const auto hashes = text.find_first_not_of('#');
  return hashes > 0 && hashes != std::string_view::npos && text[hashes] == ' ';
}

// Dropping the carriage return makes the empty lines of CRLF notes count as empty, so they still
// end a paragraph or list.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Turns the notes' lines into elements, each on a line of its own.
class NotesWriter {
 public:
  void line(std::string_view raw) {
    const std::string_view text = trim(raw);
    if (text.empty()) {
      close();
    } else if (isHeading(text)) {
      close();
      // The number of hashes makes no difference to the element. For "## Title" the first blank is
      // at 2, and trimming what follows leaves "Title".
      out_ += fmt::format("<h3>{}</h3>\n", escapeHtml(trim(text.substr(text.find(' ')))));
    } else if (text.starts_with("- ") || text.starts_with("* ")) {
      if (open_ != Open::list) {
        close();
        out_ += "<ul>\n";
        open_ = Open::list;
      }
      out_ += fmt::format("<li>{}</li>\n", escapeHtml(trim(text.substr(2))));
    } else {
      if (open_ == Open::paragraph) {
        out_ += ' ';
      } else {
        close();
        out_ += "<p>";
        open_ = Open::paragraph;
      }
      out_ += escapeHtml(text);
    }
  }

  std::string finish() {
    close();
    return std::move(out_);
  }

 private:
  enum class Open { nothing, paragraph, list };

  void close() {
    if (open_ == Open::paragraph) out_ += "</p>\n";
    if (open_ == Open::list) out_ += "</ul>\n";
    open_ = Open::nothing;
  }

  // Lacks exactly one end tag while open_ names an element; close() adds it, and does nothing when
  // called again.
  std::string out_;
  Open open_ = Open::nothing;
};

}  // namespace

std::string renderReleaseNotes(std::string_view heading, std::string_view notes,
                               std::string_view footer) {
  NotesWriter writer;
  std::size_t start = 0;
  // With <= even empty notes give one line. "a\n" gives "a" from 0 and an empty line from 2, then
  // start is 3 and the loop ends.
  while (start <= notes.size()) {
    const std::size_t end = std::min(notes.find('\n', start), notes.size());
    writer.line(notes.substr(start, end - start));
    start = end + 1;
  }
  const std::string title = escapeHtml(heading);
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<title>{0} - release notes</title>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"container\">\n"
      "<h2>{0}</h2>\n"
      "{1}"
      "<div class=\"footer\">{2}</div>\n"
      "</div>\n"
      "</body>\n"
      "</html>\n",
      title, writer.finish(), escapeHtml(footer));
}

}  // namespace vm::publish
