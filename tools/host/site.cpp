/*
 * Defines the site's routes: two small generated pages and the files below the downloads folder. A
 * download request is first mapped to an open regular file inside that folder, then its raw Range
 * header is turned into a status, headers and a stretch of bytes. The body is streamed in blocks
 * from the descriptor, which stays open until the response lets go of it. The parsed ranges are
 * cleared before routing, so the library does not cut the answer a second time.
 */
#include "host/site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include <vaelmoor/product.h>

#include "base/paths.h"
#include "host/byte_range.h"

namespace vm::host {
namespace fs = std::filesystem;
namespace {

// The links are built from the same constants as the routes in `installSite`, so the two change
// together. Arguments fill the placeholders in order and are inserted without HTML escaping.
std::string homePage() {
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Vaelmoor</title></head>
<body>
<h1>Vaelmoor</h1>
<p>This is the local product host. Releases are served under <a href="/{}">/{}/</a>.</p>
<p><a href="/{}">Support</a></p>
</body>
</html>
)",
                     product::kSiteGameManifest, product::kSiteDownloads, product::kSiteSupport);
}

std::string supportPage() {
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Vaelmoor Support</title></head>
<body>
<h1>Vaelmoor Support</h1>
<p>The launcher keeps its log in the {} folder of the install folder ({}); the
updater writes {} beside the launcher. Both help when something goes wrong.</p>
<p><a href="/{}">Home</a></p>
</body>
</html>
)",
                     product::kLogFolderName, product::kLauncherLogFileName,
                     product::kUpdaterLogFileName, product::kSiteWebsite);
}

// Compares only the last extension, and case matters: "notes.txt" is sent as text, "NOTES.TXT" as
// plain bytes.
std::string contentTypeFor(const fs::path& path) {
  const std::string extension = path.extension().string();
  if (extension == ".json") return "application/json";
  if (extension == ".zip") return "application/zip";
  if (extension == ".html") return "text/html; charset=utf-8";
  if (extension == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Owns one descriptor and closes it when the last shared pointer to it goes. Copying is disabled
// because a second owner would close the same number twice.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The file a request names, or nothing: only regular files that lie below `folder` once every
// symlink is resolved.
std::shared_ptr<OpenFile> openServedFile(const fs::path& folder, const std::string& relative,
                                         std::size_t& size) {
  // An embedded NUL would end the path early for the system calls, while the checks on the string
  // see all of it.
  if (relative.empty() || relative.find('\0') != std::string::npos) return nullptr;
  const std::string joined = joinLexical(folder.string(), relative);
  // Checks the joined path as text first; the second check below works on resolved paths, because
  // a symlink inside the folder may point out of it.
  if (!isStrictlyWithin(folder.string(), joined)) return nullptr;
  std::error_code ec;
  const fs::path resolved = fs::canonical(joined, ec);
  const fs::path resolvedFolder = fs::canonical(folder, ec);
  if (ec || !isStrictlyWithin(resolvedFolder.string(), resolved.string())) return nullptr;

  // The path has just been resolved, so its last part should not be a link; O_NOFOLLOW makes the
  // open fail if it has become one since.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<OpenFile>(fd);
  struct stat status {};
  // Examines the open descriptor, not the path, so type and size belong to the file that will be
  // read. `file` already owns the descriptor, which is closed on this return.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  size = static_cast<std::size_t>(status.st_size);
  return file;
}

void serveDownload(const fs::path& folder, const httplib::Request& request,
                   httplib::Response& response) {
  // The launcher page reads the release notes from its own origin, so every published file may
  // be read across origins; nothing here needs credentials.
  response.set_header("Access-Control-Allow-Origin", "*");
  std::size_t size = 0;
  // The first capture group of the route is the part of the path after the downloads prefix.
  auto file = openServedFile(folder, request.matches[1].str(), size);
  if (!file) {
    response.status = 404;
    response.set_content("not found\n", "text/plain; charset=utf-8");
    return;
  }
  const std::string type = contentTypeFor(request.path);
  response.set_header("Accept-Ranges", "bytes");
  // The size comes from the open file, so the range and the Content-Range header agree with what
  // is streamed.
  const RangeAnswer range = answerRange(request.get_header_value("Range"), size);
  if (range.kind == RangeAnswer::Kind::unsatisfiable) {
    response.status = 416;
    response.set_header("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  if (range.kind == RangeAnswer::Kind::partial) {
    response.status = 206;
    // The last position is inclusive: start 700 and length 300 of 1000 bytes read "bytes
    // 700-999/1000".
    response.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range.first,
                                                     range.first + range.length - 1, size));
  }
  // Only an empty file sent whole gets here, as a partial range holds at least one byte. There is
  // nothing to stream, so no provider is set.
  if (range.length == 0) {
    response.set_content("", type);
    return;
  }
  const std::uint64_t start = range.first;
  response.set_content_provider(
      range.length, type,
      [file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, 64 * 1024> buffer{};
        // Sends at most 64 KiB per call, so memory use does not grow with the file.
        const std::size_t wanted = std::min(length, buffer.size());
        const ssize_t got =
            ::pread(file->fd(), buffer.data(), wanted, static_cast<off_t>(start + offset));
        // Zero means the file has become shorter since its size was taken. The promised length can
        // no longer be met, so the transfer is aborted.
        if (got <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

}  // namespace

void installSite(httplib::Server& server, const fs::path& root) {
  // This library version applies a Range header to every response on its own and does not
  // check it against the content's length (a range past the end yields a broken answer). Ranges
  // are answered by `serveDownload` alone, from the raw header, so the parsed ones are dropped
  // before routing. The request object is not const; only the handler's view of it is.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    const_cast<httplib::Request&>(request).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Copied into the handler below, which runs long after the `root` reference is gone.
  const fs::path downloads = root / product::kSiteDownloads;
  server.Get(fmt::format("/{}/(.*)", product::kSiteDownloads),
             [downloads](const httplib::Request& request, httplib::Response& response) {
               serveDownload(downloads, request, response);
             });
  server.Get(fmt::format("/{}", product::kSiteWebsite),
             [](const httplib::Request&, httplib::Response& response) {
               response.set_content(homePage(), "text/html; charset=utf-8");
             });
  server.Get(fmt::format("/{}", product::kSiteSupport),
             [](const httplib::Request&, httplib::Response& response) {
               response.set_content(supportPage(), "text/html; charset=utf-8");
             });
}

}  // namespace vm::host
