/*
 * Turns a folder of game files into a published release: package, optional chunk index, release
 * notes and manifest. Options, notes, file listing and signer are all settled before the first
 * output folder is made, so a mistake there leaves the output untouched. The package is then
 * written and read back, and its digests and sizes flow into the chunk index and the manifest. A
 * Publication gathers what was written along the way, and each failure ends the run at once with
 * its error.
 */
#include "publish/game_release.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "base/zip_directory.h"
#include "publish/archive.h"
#include "publish/output_files.h"
#include "publish/release_files.h"
#include "publish/release_names.h"
#include "publish/release_notes.h"
#include "publish/source_tree.h"

namespace vm::publish {
namespace fs = std::filesystem;
namespace {

Result<> checkOptions(const GameReleaseOptions& options) {
  if (auto valid = checkVersionText(options.version); !valid) return valid;
  if (auto valid = checkReleaseDate(options.releaseDate); !valid) return valid;
  // These texts go into the manifest as they stand, and nlohmann's dump throws on a string that is
  // not UTF-8, so they are turned down here with a readable error instead.
  for (const std::string* text : {&options.requiredMinVersion, &options.requiredMinLauncher}) {
    if (!isValidUtf8(*text)) return failf("invalid version {:?}: it is not UTF-8 text", *text);
  }
  if (options.maintenanceMessage && !isValidUtf8(*options.maintenanceMessage))
    return fail("invalid maintenance message: it is not UTF-8 text");
  // Chunk sizes matter only when chunking is on, so without a threshold they are not checked.
  if (options.chunkThreshold) {
    if (auto valid = chunking::checkChunkSizes(options.chunkSizes); !valid) return valid;
  }
  if (options.buildNumber < 0)
    return failf("invalid build number {}: it is negative", options.buildNumber);
  for (auto mirror = options.mirrors.begin(); mirror != options.mirrors.end(); ++mirror) {
    if (auto valid = checkMirrorAddress(*mirror); !valid) return valid;
    // Searches only the addresses before this one; find returns its end, which is mirror itself,
    // when none is equal. For the list A, B, A the third address finds the first and is refused.
    if (std::find(options.mirrors.begin(), mirror, *mirror) != mirror)
      return failf("mirror address {:?} is given twice", *mirror);
  }
  // Published files inside the game folder would themselves count among the game's files on the
  // next run.
  if (liesWithin(options.out, options.source))
    return failf("output folder {} lies inside the game folder {}", options.out.string(),
                 options.source.string());
  return {};
}

// The archive must hold exactly the listed files, in the listed order.
Result<> checkArchiveMatches(const std::vector<SourceFile>& listed,
                             const std::vector<ArchivedFile>& archived) {
  if (listed.size() != archived.size())
    return failf("archive holds {} files, {} were added", archived.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].name != archived[i].name)
      return failf("archive member {} is {:?}, {:?} was added", i, archived[i].name,
                   listed[i].name);
  }
  return {};
}

// Size and digest of the chunk index file, as the manifest states them. An empty optional of this
// type means that no index was written.
struct WrittenIndex {
  std::int64_t bytes = 0;
  std::string sha256;
};

// The chunk index of the package's chunked entries, leaving out any that would take the index
// past its cap (a thousandth of the files it covers and a little: see chunks::IndexCap); such an
// entry stays a valid deflate stream all the same.
chunks::ChunkIndex indexOf(const GameReleaseOptions& options, const WrittenPackage& package,
                           std::vector<std::string>& unindexed) {
  chunks::ChunkIndex index{options.chunkSizes, {}};
  std::uint64_t covered = 0;
  // Size of an index without files, subtracted below to get what one file adds. If the empty index
  // took 16 bytes and a one-file index 116, that file would cost 100.
  const std::uint64_t header = chunks::SerialiseIndex(index).size();
  std::uint64_t bytes = header;
  for (const chunks::IndexedFile& file : package.chunked) {
    const std::uint64_t more = chunks::SerialiseIndex({options.chunkSizes, {file}}).size() - header;
    // The cap is judged with this file's own size counted in. A file that fails adds neither to
    // bytes nor to covered, and the loop goes on, so a later file can still get in; the outcome
    // therefore depends on the order of package.chunked.
    if (bytes + more > chunks::IndexCap(covered + file.size)) {
      unindexed.push_back(file.path);
      continue;
    }
    bytes += more;
    covered += file.size;
    index.files.push_back(file);
  }
  return index;
}

nlohmann::ordered_json gameManifest(const GameReleaseOptions& options, std::string_view webHost,
                                    const ReleaseFiles& names, const WrittenPackage& package,
                                    const std::optional<WrittenIndex>& index) {
  std::int64_t totalBytes = 0;
  auto fileList = nlohmann::ordered_json::array();
  for (const ArchivedFile& file : package.files) {
    totalBytes += file.bytes;
    fileList.push_back({{"path", file.name}, {"sha256", file.sha256}, {"bytes", file.bytes}});
  }
  nlohmann::ordered_json manifest = {
      {"version", options.version},
      {"build_number", options.buildNumber},
      {"required_min_version", options.requiredMinVersion},
      {"required_min_launcher", options.requiredMinLauncher},
      {"release_date", options.releaseDate},
      {"total_size_bytes", totalBytes},
      {"download_url", names.packageURL(webHost)},
  };
  // Only with mirrors, so that a release without them publishes the same bytes as ever.
  if (!options.mirrors.empty()) manifest["mirror_urls"] = options.mirrors;
  // ordered_json keeps keys in insertion order and update appends the new ones, so mirror_urls,
  // when present, stands right after download_url. Maintenance mode follows from whether a message
  // was given, not from its text: an empty message still switches it on.
  manifest.update(nlohmann::ordered_json{
      {"sha256", package.sha256},
      {"package_size_bytes", package.bytes},
      {"changelog_url", names.notesURL(webHost)},
      {"maintenance_mode", options.maintenanceMessage.has_value()},
      {"maintenance_message", options.maintenanceMessage.value_or("")},
      {"files", std::move(fileList)},
  });
  // The three chunk index keys appear together or not at all.
  if (index) {
    manifest["chunk_index_url"] = names.chunkIndexURL(webHost);
    manifest["chunk_index_size_bytes"] = index->bytes;
    manifest["chunk_index_sha256"] = index->sha256;
  }
  return manifest;
}

}  // namespace

Result<Publication> publishGame(const GameReleaseOptions& options) {
  auto webHost = normaliseWebHost(options.webHost);
  if (!webHost) return std::unexpected(webHost.error());
  if (auto valid = checkOptions(options); !valid) return std::unexpected(valid.error());
  auto notes = readNotes(options.notes, "- Release " + options.version + " of Vaelmoor.");
  if (!notes) return std::unexpected(notes.error());
  auto listed = listGameFiles(options.source);
  if (!listed) return std::unexpected(listed.error());
  // Loaded before anything is written, so signing options that cannot be used stop the run before
  // it leaves a package behind.
  auto signer = loadSigner(options.signing);
  if (!signer) return std::unexpected(signer.error());

  const ReleaseFiles names = ReleaseFiles::forGame(options.version);
  if (auto made = createReleaseFolders(options.out, names); !made)
    return std::unexpected(made.error());

  std::vector<ArchiveEntry> entries;
  entries.reserve(listed->size());
  for (const SourceFile& file : *listed) {
    std::optional<chunking::ChunkSizes> chunked;
    std::error_code ec;
    const auto size = fs::file_size(file.path, ec);
    // The threshold is inclusive: at the default of 64 MiB, a file of 67108864 bytes is chunked
    // and one a byte smaller is not. An empty file stays unchunked even with a threshold of 0, and
    // so does a file whose size cannot be read.
    if (options.chunkThreshold && !ec && size > 0 && size >= *options.chunkThreshold)
      chunked = options.chunkSizes;
    entries.push_back({file.name, file.path, std::nullopt, file.mode, chunked});
  }
  auto package = writePackage(options.out / names.package, entries);
  if (!package) return std::unexpected(package.error());
  // The package already has its final name here, but this run has written no manifest yet, so a
  // mismatch stops the release before one can refer to it.
  if (auto same = checkArchiveMatches(*listed, package->files); !same)
    return std::unexpected(same.error());

  Publication publication;
  publication.written.push_back(names.package);
  publication.packageSHA256 = package->sha256;
  publication.packageBytes = package->bytes;
  // Only the directory's size is kept, for the report; being unable to find the directory still
  // fails the release.
  auto directory = zip::locateCentralDirectory(options.out / names.package);
  if (!directory) return wrapf(directory.error(), "failed to read back the package");
  publication.directoryBytes = directory->size;

  std::optional<WrittenIndex> index;
  // indexOf also fills publication.unindexed, even when no file makes it into the index. In that
  // case no index file is written, index stays empty and the manifest does not mention one.
  if (const auto chunkIndex = indexOf(options, *package, publication.unindexed);
      !chunkIndex.files.empty()) {
    const std::string bytes = chunks::SerialiseIndex(chunkIndex);
    if (auto written = writePublicFile(options.out / names.chunkIndex, bytes); !written)
      return std::unexpected(written.error());
    publication.written.push_back(names.chunkIndex);
    // Digest and size come from the same bytes that were handed to writePublicFile, so the file
    // need not be read again.
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    index = WrittenIndex{static_cast<std::int64_t>(bytes.size()), digest.finishHex()};
    publication.chunkedFiles = chunkIndex.files.size();
    publication.chunkIndexBytes = index->bytes;
  }

  const std::string heading = "Vaelmoor " + options.version;
  if (auto written =
          writePublicFile(options.out / names.notes,
                          renderReleaseNotes(heading, *notes, heading + " release notes"));
      !written)
    return std::unexpected(written.error());
  publication.written.push_back(names.notes);

  // Built only now because it carries the digests and sizes of the finished package and chunk
  // index.
  const auto manifest = gameManifest(options, *webHost, names, *package, index);
  if (auto written = writeManifest(options.out, names.manifest, manifest.dump(2) + "\n",
                                   signature::DocumentKind::GameManifest, *signer, publication);
      !written)
    return std::unexpected(written.error());
  return publication;
}

}  // namespace vm::publish
