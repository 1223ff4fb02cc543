#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vm::publish {

// A version text ends up inside file names ("Vaelmoor-<version>.zip", the launcher's backup
// folder "launcher-<version>") and addresses, so it must be a harmless file-name part. Errors
// read "invalid version "<text>": <reason>".
Result<> checkVersionText(std::string_view version);

// The product's web host as a studio writes it (scheme http or https, authority, optionally a
// path prefix), without a trailing slash, so "<host>/downloads/..." is a well-formed address.
Result<std::string> normaliseWebHost(std::string_view url);

// A further address of the package (a mirror): an absolute http or https address with a host,
// in ASCII without white space or control characters; a query is allowed. Errors read "invalid
// mirror address "<text>": <reason>".
Result<> checkMirrorAddress(std::string_view url);

// One path segment of an address, percent-encoded except for the unreserved characters.
std::string encodePathSegment(std::string_view segment);

// A calendar date written YYYY-MM-DD that exists (no 2024-02-30).
Result<> checkReleaseDate(std::string_view date);

// True when `text` is well-formed UTF-8; manifests are UTF-8 JSON and must hold nothing else.
bool isValidUtf8(std::string_view text);

}  // namespace vm::publish
