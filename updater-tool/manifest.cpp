#include "manifest.h"

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http.h"

namespace vm::updater_tool {
namespace {

using Json = nlohmann::ordered_json;

enum class FieldType { text, integer };

struct Field {
  std::string_view key;
  FieldType type;
  std::string LauncherManifest::*text = nullptr;
};

constexpr std::array<Field, 5> kFields{{
    {"product", FieldType::text, &LauncherManifest::Product},
    {"version", FieldType::text, &LauncherManifest::Version},
    {"url", FieldType::text, &LauncherManifest::URL},
    {"sha256", FieldType::text, &LauncherManifest::SHA256},
    {"size", FieldType::integer},
}};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

const Field* fieldFor(std::string_view key) {
  for (const Field& field : kFields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : kFields) {
    if (equalIgnoringCase(field.key, key)) return &field;
  }
  return nullptr;
}

Result<> store(const Field& field, std::string_view key, const Json& value,
               LauncherManifest& manifest) {
  if (value.is_null()) return {};
  if (field.type == FieldType::text) {
    if (!value.is_string()) {
      return failf("manifest member \"{}\" holds {}, not a string", key, value.type_name());
    }
    manifest.*(field.text) = value.get<std::string>();
    return {};
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    manifest.Size = value.get<std::int64_t>();
    return {};
  }
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    manifest.Size = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return {};
  }
  return failf("manifest member \"{}\" holds {}, not a 64-bit integer", key,
               value.is_number() ? "a number out of range" : value.type_name());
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
  std::optional<Error> firstMismatch;
  for (const auto& [key, value] : document.items()) {
    const Field* field = fieldFor(key);
    if (field == nullptr) continue;
    Result<> stored = store(*field, key, value, manifest);
    if (!stored && !firstMismatch) firstMismatch = stored.error();
  }
  if (firstMismatch) return std::unexpected(*firstMismatch);
  return manifest;
}

Result<LauncherManifest> fetchManifest(std::string_view url, const NetworkTimings& network) {
  Result<http::Response> response = http::get(
      url,
      {.connectTimeout = network.connectLimit, .stallLimit = network.stallLimit, .userAgent = {}});
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return failf("server returned status {}", response->status);
  if (response->bodyError) return std::unexpected(*response->bodyError);
  return readLauncherManifest(response->body);
}

}  // namespace vm::updater_tool
