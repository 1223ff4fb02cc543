/*
 * Checks and rewrites the texts that name a release before they go into file names and addresses.
 * The checks that return a Result quote the offending text and give the reason; they look at the
 * text alone and touch neither disk nor network. Version texts pass through versionProblem, which
 * relies on isValidUtf8, while both web address functions share webAddressAfterScheme and then add
 * rules of their own. No state is kept, so the functions can be called in any order.
 */
#include "publish/release_names.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

namespace vm::publish {
namespace {

// File names allow 255 bytes; the longest name built from a version adds 16.
constexpr std::size_t kMaxVersionBytes = 128;

// Takes an unsigned char because a plain char may be signed: a UTF-8 byte such as 0xC3 would then
// be negative and count as below 0x20.
bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Tabs and line ends are refused as control characters before versionProblem asks this, so there
// only a blank can still match.
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns the reason as a clause for checkVersionText to put after the quoted version. An empty
// string means there is no problem, so a new reason must not be empty. The test for an empty
// version comes first because front() and back() below need at least one byte.
std::string versionProblem(std::string_view version) {
  if (version.empty()) return "it is empty";
  if (version.size() > kMaxVersionBytes)
    return fmt::format("it is longer than {} bytes", kMaxVersionBytes);
  if (!isValidUtf8(version)) return "it is not UTF-8 text";
  for (const char c : version) {
    if (c == '/') return "it holds a slash";
    if (c == '\\') return "it holds a backslash";
    if (isControl(static_cast<unsigned char>(c))) return "it holds a control character";
  }
  if (version.find("..") != std::string_view::npos) return "it holds \"..\"";
  // The installed launcher's version file is read trimmed, so such a version would never match
  // and every check would report an update.
  if (isSpace(static_cast<unsigned char>(version.front())) ||
      isSpace(static_cast<unsigned char>(version.back())))
    return "it begins or ends with white space";
  return {};
}

bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      codePoint = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      codePoint = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      codePoint = lead & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before the loop could read past it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      codePoint = (codePoint << 6) | (next & 0x3fu);
    }
    // Refuses a character written in more bytes than it needs: C0 AF decodes to 0x2F, a slash, but
    // a two-byte sequence must reach 0x80. Surrogates and values above 0x10FFFF are refused as
    // well.
    const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (codePoint < smallest || codePoint > 0x10ffff ||
        (codePoint >= 0xd800 && codePoint <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

Result<> checkVersionText(std::string_view version) {
  const std::string problem = versionProblem(version);
  if (problem.empty()) return {};
  return failf("invalid version {:?}: {}", version, problem);
}

// What follows the scheme of an http or https address written in plain ASCII; the error names
// `what` ("base URL", "mirror address").
Result<std::string_view> webAddressAfterScheme(std::string_view url, std::string_view what) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return failf("invalid {} {:?}: it must begin with http:// or https://", what, url);
  }
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (isControl(byte) || c == ' ' || byte >= 0x80)
      return failf("invalid {} {:?}: it holds white space or a character outside ASCII", what, url);
  }
  return rest;
}

Result<std::string> normaliseWebHost(std::string_view url) {
  auto rest = webAddressAfterScheme(url, "base URL");
  if (!rest) return std::unexpected(rest.error());
  // A '?' or '#' would make a path appended later part of the query or fragment.
  for (const char c : url) {
    if (c == '?' || c == '#' || c == '"' || c == '\\' || c == '<' || c == '>')
      return failf("invalid base URL {:?}: it may hold only a host and a path, not {:?}", url,
                   std::string(1, c));
  }
  if (rest->empty() || rest->front() == '/')
    return failf("invalid base URL {:?}: it names no host", url);
  // The host begins with something other than a slash, so the stripping stops there at the latest
  // and can't reach the scheme.
  std::string normalised(url);
  while (normalised.ends_with('/')) normalised.pop_back();
  return normalised;
}

Result<> checkMirrorAddress(std::string_view url) {
  auto rest = webAddressAfterScheme(url, "mirror address");
  if (!rest) return std::unexpected(rest.error());
  if (rest->empty() || rest->front() == '/' || rest->front() == '?' || rest->front() == '#')
    return failf("invalid mirror address {:?}: it names no host", url);
  return {};
}

std::string encodePathSegment(std::string_view segment) {
  std::string encoded;
  for (const char c : segment) {
    // Unsigned, so that a byte from 0x80 up prints as two hex digits: é, the bytes C3 A9, becomes
    // %C3%A9. A slash becomes %2F, so a path must be encoded segment by segment.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", byte);
    }
  }
  return encoded;
}

Result<> checkReleaseDate(std::string_view date) {
  const auto invalid = [&] {
    return failf("invalid release date {:?}: it must be a calendar date written YYYY-MM-DD", date);
  };
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return invalid();
  const std::string_view yearText = date.substr(0, 4);
  const std::string_view monthText = date.substr(5, 2);
  const std::string_view dayText = date.substr(8, 2);
  if (!isDigits(yearText) || !isDigits(monthText) || !isDigits(dayText)) return invalid();
  const auto number = [](std::string_view digits) {
    unsigned value = 0;
    for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
  };
  // Two digits give at most 99, which month and day can hold; ok() then decides whether the day
  // exists, so 2023-02-29 is refused and 2024-02-29 passes.
  const std::chrono::year_month_day day{std::chrono::year{static_cast<int>(number(yearText))},
                                        std::chrono::month{number(monthText)},
                                        std::chrono::day{number(dayText)}};
  if (!day.ok()) return invalid();
  return {};
}

}  // namespace vm::publish
