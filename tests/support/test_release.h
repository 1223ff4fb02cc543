#pragma once

// A small game release for the engine's tests: two files, zipped, served by the test web host
// with a manifest that lists them.

#include <string>

#include "support/test_web_host.h"

namespace vm::test {

struct ServedRelease {
  std::string package;      // the package's bytes
  std::string packagePath;  // where the host serves it: /downloads/game-<version>.zip
  std::string manifest;     // the manifest's bytes, unsigned
};

// Serves release `version` (bin/vaelmoor and data/a.pak, whose contents name the version): its
// package, and its manifest at `manifestPath`. Any signature is the caller's to serve.
ServedRelease serveRelease(TestWebHost& host, const std::string& version,
                           const std::string& manifestPath);

}  // namespace vm::test
