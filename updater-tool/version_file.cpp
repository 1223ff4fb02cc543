#include "version_file.h"

#include <optional>

#include <vaelmoor/product.h>

#include "base/paths.h"
#include "files.h"

namespace vm::updater_tool {
namespace {

struct DecodedChar {
  char32_t code;
  std::size_t length;
};

// The code point that starts at `pos`, or nothing for a byte that starts no valid UTF-8 form.
std::optional<DecodedChar> decodeAt(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return DecodedChar{lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  return DecodedChar{code, length};
}

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white space at the start of `text`.
std::size_t leadingSpace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<DecodedChar> decoded = decodeAt(text, pos);
    if (!decoded || !isSpace(decoded->code)) break;
    pos += decoded->length;
  }
  return pos;
}

// Where the white space at the end of `text` begins.
std::size_t trailingSpaceStart(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;  // step back to the lead byte of the last character
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::optional<DecodedChar> decoded = decodeAt(text, start);
    if (!decoded || start + decoded->length != end || !isSpace(decoded->code)) break;
    end = start;
  }
  return end;
}

}  // namespace

Result<std::filesystem::path> launcherFolder() {
  Result<std::filesystem::path> exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  return exe->parent_path();
}

std::string_view trimSpace(std::string_view text) {
  text.remove_prefix(leadingSpace(text));
  return text.substr(0, trailingSpaceStart(text));
}

Result<std::string> getCurrentVersion() {
  Result<std::filesystem::path> folder = launcherFolder();
  if (!folder) return std::unexpected(folder.error());

  // Whatever kept the file from being read, the installation lacks a usable record.
  Result<std::string> content = readWholeFile(*folder / product::kLauncherVersionFileName);
  if (!content)
    return failf("{} not found - launcher may not be properly installed",
                 product::kLauncherVersionFileName);
  return std::string(trimSpace(*content));
}

}  // namespace vm::updater_tool
