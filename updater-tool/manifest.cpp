#include "manifest.h"

#include <sstream>
#include <string>
#include <utility>

#include "base/http.h"
#include "base/json_keys.h"

namespace vm::updater_tool {
namespace {

using Json = json::Document;

// Reads the member that fills `key` (the shared key rule) into `field`. A missing or null member
// leaves the field as it is.
Result<> readText(const Json& document, std::string_view key, std::string& field) {
  auto found = json::findMember(document, key, [](const Json& value) { return value.is_string(); });
  if (!found) {
    return failf("manifest member \"{}\" holds {}, not a string", found.error().key,
                 found.error().value->type_name());
  }
  if (*found != nullptr) field = (*found)->get<std::string>();
  return {};
}

Result<> readInt64(const Json& document, std::string_view key, std::int64_t& field) {
  auto found = json::findMember(document, key, json::fitsInt64);
  if (!found) {
    const Json& value = *found.error().value;
    return failf("manifest member \"{}\" holds {}, not a 64-bit integer", found.error().key,
                 value.is_number() ? "a number out of range" : value.type_name());
  }
  if (*found != nullptr) field = (*found)->get<std::int64_t>();
  return {};
}

// nlohmann's messages start with a bracketed tag that means nothing to a reader.
std::string withoutTag(std::string_view what) {
  const std::size_t close = what.starts_with('[') ? what.find("] ") : std::string_view::npos;
  return std::string(close == std::string_view::npos ? what : what.substr(close + 2));
}

}  // namespace

Result<LauncherManifest> readLauncherManifest(std::string_view body) {
  Json document;
  try {
    std::istringstream stream{std::string(body)};
    stream >> document;  // the stream form stops after the first value
  } catch (const Json::exception& e) {
    return failf("invalid manifest JSON: {}", withoutTag(e.what()));
  }

  LauncherManifest manifest;
  if (document.is_null()) return manifest;
  if (!document.is_object()) {
    return failf("manifest holds a JSON {}, not an object", document.type_name());
  }
  for (auto read : {
           readText(document, "product", manifest.Product),
           readText(document, "version", manifest.Version),
           readText(document, "url", manifest.URL),
           readText(document, "sha256", manifest.SHA256),
           readInt64(document, "size", manifest.Size),
       }) {
    if (!read) return std::unexpected(read.error());
  }
  return manifest;
}

http::GetOptions manifestRequestOptions(const NetworkTimings& network) {
  return {.connectTimeout = network.connectLimit,
          .stallLimit = network.stallLimit,
          .maxBytes = http::kLauncherManifestCap,
          .what = "launcher manifest",
          .userAgent = {}};
}

Result<std::string> fetchManifestDocument(std::string_view url, const NetworkTimings& network) {
  Result<http::Response> response = http::get(url, manifestRequestOptions(network));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return std::unexpected(http::statusError(response->status));
  if (response->bodyError) return std::unexpected(*response->bodyError);
  return std::move(response->body);
}

Result<LauncherManifest> fetchManifest(std::string_view url, const NetworkTimings& network) {
  Result<std::string> document = fetchManifestDocument(url, network);
  if (!document) return std::unexpected(document.error());
  return readLauncherManifest(*document);
}

}  // namespace vm::updater_tool
