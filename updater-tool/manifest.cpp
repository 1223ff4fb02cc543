/*
 * Fetches the launcher manifest and turns its JSON into a LauncherManifest. fetchManifest takes
 * the request from launcherManifestSource and hands the downloaded body to readLauncherManifest;
 * an error from either step reaches the caller unchanged.
 */
#include "manifest.h"

#include <string>
#include <utility>

#include "base/http.h"
#include "base/json_reader.h"

namespace vm::updater_tool {

Result<LauncherManifest> readLauncherManifest(std::string_view body) {
  auto document = json::parseFirstValue(body);
  if (!document) return std::unexpected(document.error());
  return json::readRecord<LauncherManifest>(
      *document, "manifest", [](const json::Document& object, LauncherManifest& manifest) {
        const json::MemberReader reader(object);
        // The reads in the braces all run, in this order, before firstFailure sees their results,
        // so a member of the wrong type does not keep the later ones from being read.
        return json::firstFailure({
            reader.text("product", manifest.Product),
            reader.text("version", manifest.Version),
            reader.text("url", manifest.URL),
            reader.text("sha256", manifest.SHA256),
            reader.integer("size", manifest.Size),
        });
      });
}

http::DocumentSource launcherManifestSource(std::string_view url, const NetworkTimings& network) {
  // The address is copied, so the source stays usable after the caller's text is gone.
  return {.url = std::string(url),
          .request = {.connectTimeout = network.connectLimit,
                      .stallLimit = network.stallLimit,
                      .maxBytes = http::kLauncherManifestCap,
                      .what = "launcher manifest",
                      .userAgent = {}},
          .unreachable = {},
          .unreadable = {},
          .refusedStatus = http::statusError};
}

Result<LauncherManifest> fetchManifest(std::string_view url, const NetworkTimings& network) {
  Result<std::string> document = http::fetchDocument(launcherManifestSource(url, network));
  if (!document) return std::unexpected(document.error());
  return readLauncherManifest(*document);
}

}  // namespace vm::updater_tool
