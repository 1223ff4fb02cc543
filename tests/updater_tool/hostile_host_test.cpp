// Hosts that send too much, too little or nothing at all: the updater ends with a refusal,
// exits non-zero and leaves the launcher folder as it found it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vaelmoor/product.h>

#include "base/paths.h"
#include "support/zip_writer.h"
#include "updater_process.h"

namespace vm::updater_tool::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// A loopback port whose listener takes one connection and never accepts it, so that every
// further connection attempt waits for an answer that never comes: a host that hangs while
// connecting.
class HungPort {
 public:
  HungPort()
      : listener_(::socket(AF_INET, SOCK_STREAM, 0)), queued_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 0);  // a queue of one: the connection below fills it
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::connect(queued_, reinterpret_cast<sockaddr*>(&address), length);
  }
  ~HungPort() {
    ::close(queued_);
    ::close(listener_);
  }
  HungPort(const HungPort&) = delete;
  HungPort& operator=(const HungPort&) = delete;

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  int listener_;
  int queued_;
  int port_ = 0;
};

class HostileHostTest : public LauncherFolderTest {
 protected:
  void SetUp() override {
    LauncherFolderTest::SetUp();
    fs::create_directories(root / "tmp");
  }

  // Runs the updater with short network limits and a temporary directory of its own.
  ProcessResult runWithShortLimits(const std::vector<std::string>& args,
                                   std::vector<std::string> env = {}) {
    env.insert(env.begin(),
               {"VMUPDATER_TEST_STALL_LIMIT_MS=300", "VMUPDATER_TEST_CONNECT_LIMIT_MS=300",
                "TMPDIR=" + (root / "tmp").string()});
    return runUpdater(args, env);
  }

  std::string packageUrl() const { return host.httpUrl("/downloads/launcher-0.8.0.zip"); }

  // Serves `package` and a manifest for 0.8.0 that names its digest and `size`.
  void publishPackage(const std::string& package, long long size) {
    host.serve("/downloads/launcher-0.8.0.zip", package);
    host.serve(kManifestPath, manifestJson("0.8.0", packageUrl(), sha256Hex(package), size));
  }
};

TEST_F(HostileHostTest, EveryRefusalLeavesTheLauncherFolderAsItWas) {
  const std::string package = releasePackage("0.8.0");
  const auto packageSize = static_cast<long long>(package.size());
  const std::string manifestUrl = host.httpUrl(kManifestPath);
  const std::string stalled = "download timeout: no progress for 300ms";
  HungPort hung;

  vm::test::ZipEntrySpec lying =
      vm::test::zipFile(std::string(product::kLauncherExeName), standinRelease("0.8.0"), 0755);
  lying.declaredSize = 100;
  vm::test::ZipEntrySpec huge = vm::test::zipFile("launcher.version", "0.8.0");
  huge.declaredSize = 0xFFFFFFF0u;
  const std::string launcherBytes = standinRelease("0.8.0");
  const std::string overlapping = *vm::test::overlappingEntries(*vm::test::zipBytes(
      {vm::test::zipFile(std::string(product::kLauncherExeName), launcherBytes, 0755),
       vm::test::zipFile("copy-1", launcherBytes), vm::test::zipFile("copy-2", launcherBytes)}));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> arrange;
    std::string error;  // the last line of standard output, without its line end
    std::vector<std::string> env = {};
    std::string errorEnd = {};  // set: `error` is only the line's start and this its end
    // The host sends without end or announces too much: the updater's memory stays near what a
    // refusal costs anyway.
    bool boundedMemory = false;
  };
  const Case cases[] = {
      {"a package larger than its manifest says",
       {"--apply", "--silent"},
       [&] { publishPackage(package, packageSize - 1); },
       fmt::format("Error applying update: failed to download: package exceeds its size limit "
                   "of {} bytes (the server announces {})",
                   packageSize - 1, packageSize),
       {},
       {},
       true},
      {"a package that stops after its first kilobyte",
       {"--apply", "--silent"},
       [&] {
         publishPackage(package, packageSize);
         host.set("/downloads/launcher-0.8.0.zip",
                  vm::test::Route{.body = package, .stallAfter = 1024});
       },
       "Error applying update: failed to download: " + stalled},
      {"a manifest that never answers",
       {"--apply", "--silent"},
       [&] {
         publishPackage(package, packageSize);
         host.set(kManifestPath, vm::test::Route{.body = "{}", .delay = 10min});
       },
       "Error applying update: failed to fetch manifest: GET " + manifestUrl + ": " + stalled},
      {"an endless launcher manifest",
       {"--check"},
       [&] {
         host.set(kManifestPath, vm::test::Route{.body = "{\"version\": \"",
                                                 .framing = vm::test::Route::Framing::Chunked,
                                                 .endless = true});
       },
       "Error checking for updates: failed to fetch manifest: GET " + manifestUrl +
           ": launcher manifest exceeds its size limit of 1048576 bytes",
       {},
       {},
       true},
      {"a launcher manifest larger than any",
       {"--check"},
       [&] { host.serve(kManifestPath, std::string((1 << 20) + 1, ' ')); },
       "Error checking for updates: failed to fetch manifest: GET " + manifestUrl +
           ": launcher manifest exceeds its size limit of 1048576 bytes (the server announces "
           "1048577)",
       {},
       {},
       true},
      {"an endless package",
       {"--apply", "--silent"},
       [&] {
         publishPackage(package, packageSize);
         host.set(
             "/downloads/launcher-0.8.0.zip",
             vm::test::Route{
                 .body = package, .framing = vm::test::Route::Framing::Chunked, .endless = true});
       },
       fmt::format("Error applying update: failed to download: package exceeds its size limit "
                   "of {} bytes",
                   packageSize),
       {},
       {},
       true},
      {"a manifest that stops half way",
       {"--check"},
       [&] {
         host.set(kManifestPath, vm::test::Route{.body = manifestJson("0.8.0", packageUrl(), "", 1),
                                                 .stallAfter = 10});
       },
       "Error checking for updates: failed to fetch manifest: GET " + manifestUrl + ": " + stalled},
      {"a manifest host that never takes the connection",
       {"--check"},
       [] {},
       // The library's own connect limit or the updater's watch over it, whichever comes first
       // on a slow machine, ends the wait: both say so in their words.
       "Error checking for updates: failed to fetch manifest: GET " + hung.url(kManifestPath) +
           ": ",
       {"VMUPDATER_TEST_MANIFEST_URL=" + hung.url(kManifestPath),
        "VMUPDATER_TEST_STALL_LIMIT_MS=60000"},
       ": i/o timeout"},
      {"an archive that expands past its declared size",
       {"--apply", "--silent"},
       [&] {
         const std::string bytes = *vm::test::zipBytes({lying});
         publishPackage(bytes, static_cast<long long>(bytes.size()));
       },
       fmt::format("Error applying update: failed to extract: failed to extract {}: data runs past "
                   "the declared size of 100 bytes",
                   product::kLauncherExeName)},
      {"an archive that declares more than a launcher release may hold",
       {"--apply", "--silent"},
       [&] {
         const std::string bytes = *vm::test::zipBytes(
             {vm::test::zipFile(std::string(product::kLauncherExeName), launcherBytes, 0755),
              huge});
         publishPackage(bytes, 0);  // no size stated: the download takes the stated limit
       },
       fmt::format("Error applying update: failed to extract: archive refused: its files declare "
                   "{} bytes in all, more than the 536870912 allowed",
                   launcherBytes.size() + 0xFFFFFFF0u)},
      {"an archive of overlapping entries",
       {"--apply", "--silent"},
       [&] { publishPackage(overlapping, static_cast<long long>(overlapping.size())); },
       fmt::format("Error applying update: failed to extract: archive refused: overlapping "
                   "entries \"{}\" and \"copy-1\": they share bytes of the archive",
                   product::kLauncherExeName)},
  };
  const std::vector<std::string> untouched = entriesOf(app);
  // What a refusal costs without a large answer: the updater as it starts, checks and gives up.
  host.set(kManifestPath, vm::test::Route{.status = 503});
  const long refusalKiB = runWithShortLimits({"--check"}).peakResidentKiB;
  ASSERT_GT(refusalKiB, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeAllQuietly(app / "staging");
    removeAllQuietly(app / "releases");
    fs::remove(app / "updater.log");
    c.arrange();

    const ProcessResult run = runWithShortLimits(c.args, c.env);

    EXPECT_EQ(run.exitCode, 1);
    ASSERT_FALSE(logRecords().empty());
    const std::string line = logRecords().back();
    if (c.errorEnd.empty()) {
      EXPECT_EQ(line, c.error);
    } else {
      EXPECT_TRUE(line.starts_with(c.error) && line.ends_with(c.errorEnd)) << line;
    }
    EXPECT_TRUE(run.out.ends_with("\n" + line + "\n")) << run.out;
    EXPECT_EQ(readFile(launcher), originalLauncher);
    EXPECT_EQ(readFile(app / "launcher.version"), "0.7.0\n");
    // Nothing of the run stays: no package, and no staging or releases folder it made.
    std::vector<std::string> expected = untouched;
    expected.push_back("updater.log");
    std::ranges::sort(expected);
    EXPECT_EQ(entriesOf(app), expected);
    EXPECT_EQ(entriesOf(root / "tmp"), std::vector<std::string>{});
    // A sanitizer's build holds freed memory back on purpose, so only a plain build's memory
    // tells what the updater keeps.
    if (c.boundedMemory && !kSanitizedBuild) {
      EXPECT_LT(run.peakResidentKiB, refusalKiB + 8 * 1024)
          << "KiB held at the most; a refusal costs " << refusalKiB;
    }
  }
  EXPECT_TRUE(standinLines().empty()) << "no launcher was started";
}

}  // namespace
}  // namespace vm::updater_tool::test
