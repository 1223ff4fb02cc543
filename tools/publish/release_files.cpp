/*
 * Decides where the files of a release go, builds their web addresses, reads the notes and
 * produces the package. ReleaseFiles holds relative paths that serve both as places below the
 * output folder and, percent-encoded, as address paths. writePackage does all its work on a
 * partial file, collecting digests, sizes and chunk offsets from the archive as it lies on disk,
 * and renames it as the last step.
 */
#include "publish/release_files.h"

#include <algorithm>
#include <system_error>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/zip_directory.h"
#include "publish/output_files.h"
#include "publish/release_names.h"

namespace vm::publish {
namespace fs = std::filesystem;
namespace {

// An address path with each of its parts percent-encoded.
std::string addressOf(std::string_view webHost, std::string_view relative) {
  std::string url(webHost);
  std::size_t start = 0;
  // Each round handles one part between slashes; min turns "not found" into the end of the text.
  // For "game/a b.zip" the parts are "game" and "a b.zip", then start is 13, past the size of 12,
  // and the loop ends. A slash is put before every part, so webHost must not end in one.
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    url += '/';
    url += encodePathSegment(relative.substr(start, end - start));
    start = end + 1;
  }
  return url;
}

// A site path with "{version}" filled in.
std::string releasePath(std::string_view pattern, std::string_view version) {
  // The pattern is not a compile-time constant here, so fmt::runtime is needed, and a malformed
  // pattern throws when it is used.
  return fmt::format(fmt::runtime(pattern), fmt::arg("version", version));
}

}  // namespace

ReleaseFiles ReleaseFiles::forGame(std::string_view version) {
  using namespace vm::product;
  return {fmt::format("{}/game/Vaelmoor-{}.zip", kSiteDownloads, version),
          releasePath(kSiteGameNotes, version), std::string(kSiteGameManifest),
          fmt::format("{}/game/Vaelmoor-{}.chunks", kSiteDownloads, version)};
}

ReleaseFiles ReleaseFiles::forLauncher(std::string_view version) {
  using namespace vm::product;
  return {fmt::format("{}/launcher/{}-{}.zip", kSiteDownloads, kLauncherExeName, version),
          releasePath(kSiteLauncherNotes, version),
          std::string(kSiteLauncherManifest),
          {}};
}

std::string ReleaseFiles::packageURL(std::string_view webHost) const {
  return addressOf(webHost, package);
}

std::string ReleaseFiles::notesURL(std::string_view webHost) const {
  return addressOf(webHost, notes);
}

std::string ReleaseFiles::chunkIndexURL(std::string_view webHost) const {
  return addressOf(webHost, chunkIndex);
}

Result<> createReleaseFolders(const fs::path& out, const ReleaseFiles& files) {
  // The chunk index needs no entry of its own, since it lies beside the package.
  for (const std::string& file : {files.package, files.notes, files.manifest}) {
    if (auto made = createPublicFolder((out / file).parent_path()); !made) return made;
  }
  return {};
}

Result<std::string> readNotes(const std::optional<fs::path>& file, std::string fallback) {
  if (!file) return fallback;
  auto text = readWholeFile(*file);
  if (!text) return wrapf(text.error(), "failed to read notes");
  return text;
}

Result<WrittenPackage> writePackage(const fs::path& path, std::span<const ArchiveEntry> entries) {
  const fs::path partial = partialNameFor(path);
  // Every failure below goes through here, so no partial file is meant to stay behind; the error
  // is handed on unchanged.
  const auto discard = [&](Error error) {
    removeAllQuietly(partial);
    return std::unexpected(std::move(error));
  };
  std::vector<chunks::IndexedFile> chunked;
  if (auto written = writeArchive(partial, entries, &chunked); !written)
    return discard(written.error());
  // Where each chunked entry's data begins, from the archive as written.
  if (!chunked.empty()) {
    auto spans = zip::readEntrySpans(partial);
    if (!spans) return discard(spans.error());
    for (chunks::IndexedFile& file : chunked) {
      // Entries are matched by name, and the compressed size must agree with what was recorded
      // during writing; otherwise the offset would point at the wrong bytes.
      const auto span = std::ranges::find(*spans, file.path, &zip::EntrySpan::name);
      if (span == spans->end() || span->compressedSize != file.compressedSize)
        return discard(
            Error(fmt::format("the chunked entry {} is not where it was written", file.path)));
      // Counted back from the end of the data, so the length of the header before it need not be
      // known: an end of 5000 and 1200 compressed bytes give the offset 3800.
      file.dataOffset = span->end - span->compressedSize;
    }
  }
  auto files = digestArchive(partial);
  if (!files) return discard(files.error());
  // This digest covers the whole zip file, while digestArchive above supplies the entries for its
  // members.
  auto sha256 = sha256OfFile(partial);
  if (!sha256) return discard(sha256.error());
  std::error_code ec;
  const auto bytes = fs::file_size(partial, ec);
  if (ec) return discard(systemError("stat", partial.string(), ec.value()));
  // movePublicFile deletes the partial file itself when the rename fails, but not when setting the
  // mode fails; discard covers both cases.
  if (auto moved = movePublicFile(partial, path); !moved) return discard(moved.error());
  return WrittenPackage{std::move(*sha256), static_cast<std::int64_t>(bytes), std::move(*files),
                        std::move(chunked)};
}

}  // namespace vm::publish
