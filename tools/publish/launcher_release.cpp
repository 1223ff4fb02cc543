/*
 * Publishes the launcher as a zip of two members, the executable and a small version file,
 * together with release notes and a manifest. All inputs are checked or loaded before the output
 * folders are made; then package, notes and manifest are written in that order. The manifest comes
 * last because it states the digest and size of the finished package. Results are returned in the
 * same Publication type that a game release uses.
 */
#include "publish/launcher_release.h"

#include <vaelmoor/product.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "publish/archive.h"
#include "publish/output_files.h"
#include "publish/release_files.h"
#include "publish/release_names.h"
#include "publish/release_notes.h"

namespace vm::publish {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProductName = "Vaelmoor Launcher";

// status follows symlinks, so a link to a regular file passes. The overload with an error code
// does not throw, and a status that could not be determined counts as not existing, so it ends in
// the first error.
Result<> checkLauncherFile(const fs::path& launcher) {
  std::error_code ec;
  const fs::file_status status = fs::status(launcher, ec);
  if (!fs::exists(status)) return failf("launcher executable not found: {}", launcher.string());
  if (!fs::is_regular_file(status)) return failf("not a regular file: {}", launcher.string());
  return {};
}

}  // namespace

Result<Publication> publishLauncher(const LauncherReleaseOptions& options) {
  auto webHost = normaliseWebHost(options.webHost);
  if (!webHost) return std::unexpected(webHost.error());
  if (auto valid = checkVersionText(options.version); !valid) return std::unexpected(valid.error());
  if (auto found = checkLauncherFile(options.launcher); !found)
    return std::unexpected(found.error());
  auto notes = readNotes(options.notes, "- Improvements and fixes to the launcher.");
  if (!notes) return std::unexpected(notes.error());
  // Loaded before the folders are made, so a failure here leaves the output folder as it was.
  auto signer = loadSigner(options.signing);
  if (!signer) return std::unexpected(signer.error());

  const ReleaseFiles names = ReleaseFiles::forLauncher(options.version);
  if (auto made = createReleaseFolders(options.out, names); !made)
    return std::unexpected(made.error());

  // The updater installs the executable found at the package's top level and copies
  // launcher.version beside it byte for byte, so it holds the version exactly, no line end.
  const std::vector<ArchiveEntry> entries = {
      {std::string(vm::product::kLauncherExeName), options.launcher, std::nullopt, 0755,
       std::nullopt},
      {std::string(vm::product::kLauncherVersionFileName), {}, options.version, 0644, std::nullopt},
  };
  auto package = writePackage(options.out / names.package, entries);
  if (!package) return std::unexpected(package.error());

  // The fields for the central directory and the chunk index keep their zero defaults, which makes
  // the command's report leave out those lines.
  Publication publication;
  publication.written.push_back(names.package);
  publication.packageSHA256 = package->sha256;
  publication.packageBytes = package->bytes;

  // Version 1.4.0 gives the heading "Vaelmoor Launcher 1.4.0", and the same text followed by "
  // release notes" is passed as the last argument.
  const std::string heading = fmt::format("{} {}", kProductName, options.version);
  if (auto written =
          writePublicFile(options.out / names.notes,
                          renderReleaseNotes(heading, *notes, heading + " release notes"));
      !written)
    return std::unexpected(written.error());
  publication.written.push_back(names.notes);

  // Key order is kept as written here, so equal inputs give the same manifest text.
  const nlohmann::ordered_json manifest = {
      {"product", kProductName},
      {"version", options.version},
      {"url", names.packageURL(*webHost)},
      {"sha256", package->sha256},
      {"size", package->bytes},
  };
  if (auto written = writeManifest(options.out, names.manifest, manifest.dump(2) + "\n",
                                   signature::DocumentKind::LauncherManifest, *signer, publication);
      !written)
    return std::unexpected(written.error());
  return publication;
}

}  // namespace vm::publish
