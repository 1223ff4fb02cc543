/*
 * Builds a release from the inside out: file contents, then the zip package, then the manifest
 * that carries the hashes and sizes of both. The manifest also needs the package's URL on the
 * host, so the host must already have its port.
 */
#include "support/test_release.h"

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_files.h"
#include "support/zip_writer.h"

namespace vm::test {

ServedRelease serveRelease(TestWebHost& host, const std::string& version,
                           const std::string& manifestPath) {
  // Version "1.2" gives data/a.pak the 14 bytes "level a of 1.2", so two versions differ in both
  // files.
  const std::map<std::string, std::string> files = {{"bin/vaelmoor", "game " + version},
                                                    {"data/a.pak", "level a of " + version}};
  std::vector<ZipEntrySpec> entries;
  auto listed = nlohmann::json::array();
  for (const auto& [path, content] : files) {
    entries.push_back(zipFile(path, content));
    listed.push_back({{"path", path}, {"sha256", sha256Hex(content)}, {"bytes", content.size()}});
  }
  ServedRelease release;
  release.package = *zipBytes(entries);
  release.packagePath = "/downloads/game-" + version + ".zip";
  // Served before the manifest, so a client that sees the manifest can already fetch the package.
  host.serve(release.packagePath, release.package);
  release.manifest = nlohmann::json{
      {"version", version},
      {"download_url", host.httpUrl(release.packagePath)},
      {"sha256", sha256Hex(release.package)},
      {"package_size_bytes", release.package.size()},
      {"total_size_bytes", 1024},
      {"files", listed}}.dump();
  host.serve(manifestPath, release.manifest);
  return release;
}

}  // namespace vm::test
