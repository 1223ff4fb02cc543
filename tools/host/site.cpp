#include "host/site.h"

#include <array>
#include <ctime>
#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/paths.h"
#include "host/byte_range.h"

namespace vm::host {
namespace fs = std::filesystem;
namespace {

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

std::string contentTypeFor(const fs::path& path) {
  const std::string extension = path.extension().string();
  if (extension == ".json") return "application/json";
  if (extension == ".zip") return "application/zip";
  if (extension == ".html") return "text/html; charset=utf-8";
  if (extension == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// What identifies the bytes of a served file, for conditional requests: a strong entity tag made
// of its size and modification time, and that time as an HTTP date.
struct Validators {
  std::string etag;
  std::string lastModified;
};

Validators validatorsOf(const FileStatus& status) {
  char date[64];
  std::tm utc{};
  const std::time_t modified = static_cast<std::time_t>(status.modifiedSeconds);
  ::gmtime_r(&modified, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return {fmt::format("\"{:x}-{:x}{:09x}\"", status.size, status.modifiedSeconds,
                      status.modifiedNanoseconds),
          date};
}

// A Range request counts only while its If-Range, if any, still names the file's bytes.
bool ifRangeHolds(const httplib::Request& request, const Validators& validators) {
  const std::string ifRange = request.get_header_value("If-Range");
  return ifRange.empty() || ifRange == validators.etag || ifRange == validators.lastModified;
}

// The file a request names, or nothing: only regular files that lie below `folder` once every
// symlink is resolved.
std::shared_ptr<const UniqueFd> openServedFile(const fs::path& folder, const std::string& relative,
                                               std::size_t& size, Validators& validators) {
  if (relative.empty() || relative.find('\0') != std::string::npos) return nullptr;
  const std::string joined = joinLexical(folder.string(), relative);
  if (!isStrictlyWithin(folder.string(), joined)) return nullptr;
  std::error_code ec;
  const fs::path resolved = fs::canonical(joined, ec);
  const fs::path resolvedFolder = fs::canonical(folder, ec);
  if (ec || !isStrictlyWithin(resolvedFolder.string(), resolved.string())) return nullptr;

  auto file = openForReading(resolved, Links::refuse);
  if (!file) return nullptr;
  const auto status = statusOf(*file, resolved.string());
  if (!status || !status->regular) return nullptr;
  size = static_cast<std::size_t>(status->size);
  validators = validatorsOf(*status);
  return std::make_shared<const UniqueFd>(std::move(*file));
}

void serveDownload(const fs::path& folder, const httplib::Request& request,
                   httplib::Response& response) {
  // The launcher page reads the release notes from its own origin, so every published file may
  // be read across origins; nothing here needs credentials.
  response.set_header("Access-Control-Allow-Origin", "*");
  std::size_t size = 0;
  Validators validators;
  auto file = openServedFile(folder, request.matches[1].str(), size, validators);
  if (!file) {
    response.status = 404;
    response.set_content("not found\n", "text/plain; charset=utf-8");
    return;
  }
  const std::string type = contentTypeFor(request.path);
  response.set_header("Accept-Ranges", "bytes");
  response.set_header("ETag", validators.etag);
  response.set_header("Last-Modified", validators.lastModified);
  const RangeAnswer range =
      answerRange(ifRangeHolds(request, validators) ? request.get_header_value("Range") : "", size);
  if (range.kind == RangeAnswer::Kind::unsatisfiable) {
    response.status = 416;
    response.set_header("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  if (range.kind == RangeAnswer::Kind::partial) {
    response.status = 206;
    response.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range.first,
                                                     range.first + range.length - 1, size));
  }
  if (range.length == 0) {
    response.set_content("", type);
    return;
  }
  const std::uint64_t start = range.first;
  response.set_content_provider(
      range.length, type,
      [file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, 64 * 1024> buffer{};
        const std::size_t wanted = std::min(length, buffer.size());
        const auto got =
            readSomeAt(*file, start + offset, std::span(buffer).first(wanted), "served file");
        if (!got || *got == 0) return false;
        return sink.write(buffer.data(), *got);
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
