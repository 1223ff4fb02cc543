#pragma once

#include <filesystem>

namespace httplib {
class Server;
}

namespace vm::host {

// The product's web host in miniature: the files below `root`/downloads at /downloads/ (byte
// ranges, the cross-origin header the launcher page's release-notes fetch needs, no folder
// listings, nothing outside that folder), and small home and support pages at / and /support.
void installSite(httplib::Server& server, const std::filesystem::path& root);

}  // namespace vm::host
