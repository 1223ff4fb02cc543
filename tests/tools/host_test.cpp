// The local product host, run as a program and fetched from over real loopback HTTP and HTTPS.
#include <signal.h>

#include <gtest/gtest.h>

#include "site_fixture.h"

namespace vm::tools_test {
namespace {

// Starts the host program as a child process over a freshly published sample tree and checks what
// it sends through real sockets. SetUp publishes the site and starts the host before a fixture
// test begins, so a test may add files to the tree, stop the process or start another beside it
// without disturbing the next test. Expected bodies are read back from the published files and not
// written out here. The closing test stands outside the fixture, because it only looks at how the
// program refuses a bad command line.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publishSampleSite(temp_.path(), site_);
    // A fatal assertion in a helper ends only that helper, so the failure has to be asked for here
    // before a host is started over a half-made site.
    ASSERT_FALSE(HasFatalFailure());
    host_ = std::make_unique<RunningHost>(site_, certs_, temp_.path());
    ASSERT_TRUE(host_->ready());
  }

  // Declaration order matters: temp_ must exist before the two paths built from it, and members
  // are destroyed in reverse, so the host goes before the folder it serves.
  TempFolder temp_;
  fs::path site_ = temp_ / "site";
  fs::path certs_ = temp_ / "certs";
  std::unique_ptr<RunningHost> host_;
};

TEST_F(HostTest, ServesTheTreeOverHttpAndVerifiedHttps) {
  const std::string manifest = readFile(site_ / "downloads/version.json");
  const Fetched plain = fetchHttp(host_->httpPort(), "/downloads/version.json");
  EXPECT_EQ(plain.status, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies in full.
  EXPECT_TRUE(plain.body == manifest);
  EXPECT_EQ(plain.header("Content-Type"), "application/json");

  // The certificate names both loopback spellings and chains to the CA in the folder.
  for (const char* name : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(name);
    const Fetched secure =
        fetchHttps(name, host_->httpsPort(), certs_ / "ca.pem", "/downloads/version.json");
    EXPECT_EQ(secure.status, 200);
    EXPECT_TRUE(secure.body == manifest);
  }
  // Checked for real: a client trusting only another CA refuses the host. (The other CA comes
  // from a host that makes its certificates and then finds no folder to serve.)
  TempFolder otherCerts;
  ASSERT_EQ(
      test::run({hostPath(), "--root", "/nonexistent", "--cert-dir", otherCerts.path()}).exitCode,
      1);
  httplib::SSLClient stranger("127.0.0.1", host_->httpsPort());
  stranger.set_ca_cert_path((otherCerts / "ca.pem").c_str());
  stranger.enable_server_certificate_verification(true);
  // Get yields a result that tests false when no response arrived, which is how a refused
  // certificate shows up here.
  EXPECT_FALSE(stranger.Get("/downloads/version.json"));

  const Fetched home = fetchHttp(host_->httpPort(), "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("<h1>Vaelmoor</h1>"), std::string::npos);
  const Fetched support =
      fetchHttps("127.0.0.1", host_->httpsPort(), certs_ / "ca.pem", "/support");
  EXPECT_EQ(support.status, 200);
  EXPECT_EQ(support.header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(HostTest, AnswersByteRangesAsAResumedDownloadNeedsThem) {
  const std::string package = readFile(site_ / "downloads/game/Vaelmoor-1.0.0.zip");
  const std::size_t size = package.size();
  // The literal ranges below need this many bytes: 100-599 must lie inside the file, and size - 25
  // must not wrap around zero.
  ASSERT_GT(size, 1000u);
  // first and length give the slice of the package that the body must equal. The 416 rows never
  // use them, since the loop moves on before it compares bodies.
  struct Case {
    std::string range;
    int status;
    std::size_t first;
    std::size_t length;
  };
  // Both ends of a range count, so 100-599 is 500 bytes, and "-25" means the last 25. A suffix or
  // an end beyond the file is cut to what exists and still answers 206. A start equal to the size
  // is refused, as the last byte sits at size - 1. Two ranges in one request get the whole file
  // with 200.
  const std::vector<Case> cases = {
      {"", 200, 0, size},
      {"bytes=0-0", 206, 0, 1},
      {"bytes=100-599", 206, 100, 500},
      {"bytes=" + std::to_string(size - 10) + "-", 206, size - 10, 10},
      {"bytes=-25", 206, size - 25, 25},
      {"bytes=-" + std::to_string(size + 100), 206, 0, size},
      {"bytes=500-" + std::to_string(size + 5000), 206, 500, size - 500},
      {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=0-1,5-6", 200, 0, size},
  };
  for (const bool secure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((secure ? "https " : "http ") + c.range);
      const std::string path = "/downloads/game/Vaelmoor-1.0.0.zip";
      const Fetched answer =
          secure ? fetchHttps("127.0.0.1", host_->httpsPort(), certs_ / "ca.pem", path, c.range)
                 : fetchHttp(host_->httpPort(), path, c.range);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
      // A refusal tells the client the real size in place of a range, and has no slice to compare.
      if (c.status == 416) {
        EXPECT_EQ(answer.header("Content-Range"), "bytes */" + std::to_string(size));
        continue;
      }
      EXPECT_EQ(answer.header("Accept-Ranges"), "bytes");
      EXPECT_TRUE(answer.body == package.substr(c.first, c.length));
      if (c.status == 206) {
        // The last position is inclusive: first 100 and length 500 must give "bytes 100-599/" and
        // then the size.
        EXPECT_EQ(answer.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                      std::to_string(c.first + c.length - 1) + "/" +
                                                      std::to_string(size));
      }
    }
  }
}

TEST_F(HostTest, ReleaseNotesCarryTheCrossOriginHeaderAndNothingOutsideIsServed) {
  const Fetched notes = fetchHttps("127.0.0.1", host_->httpsPort(), certs_ / "ca.pem",
                                   "/downloads/changelogs/launcher-v0.8.0.html");
  EXPECT_EQ(notes.status, 200);
  EXPECT_EQ(notes.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(notes.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(notes.body == readFile(site_ / "downloads/changelogs/launcher-v0.8.0.html"));

  // The file really exists one level above downloads, so a 404 for the paths below means they were
  // refused and not merely that nothing was there.
  writeFile(site_ / "private.txt", "beside downloads, not below it");
  fs::create_symlink("/etc/hostname", site_ / "downloads/escape.txt");
  // The spellings cover a missing file, bare folders, a link out of the tree, and climbing with
  // plain dots, encoded dots (%2e), an encoded slash (%2f) and backslashes.
  for (const char* path :
       {"/downloads/missing.json", "/downloads/", "/downloads/game/", "/downloads/escape.txt",
        "/downloads/../private.txt", "/downloads/%2e%2e/private.txt", "/downloads/..%2fprivate.txt",
        "/downloads/game/..\\..\\private.txt", "/private.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fetchHttp(host_->httpPort(), path).status, 404);
  }
}

TEST_F(HostTest, StopsCleanlyOnSignalsAndKeepsItsCertificates) {
  const std::string ca = readFile(certs_ / "ca.pem");
  const std::string server = readFile(certs_ / "server.pem");
  // Both private keys may be read and written by their owner alone. The mask drops bits outside
  // the permission set before comparing.
  EXPECT_EQ(fs::status(certs_ / "ca-key.pem").permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(fs::status(certs_ / "server-key.pem").permissions() & fs::perms::mask, fs::perms(0600));

  EXPECT_EQ(host_->process().stop(SIGTERM), 0) << readFile(host_->log());
  // Looked at only after the stop has returned, since the port file belongs to a running host.
  EXPECT_FALSE(fs::exists(host_->portFile()));
  EXPECT_NE(readFile(host_->log()).find("vm-host: stopped"), std::string::npos);

  // A second start over the same folder keeps the CA a trust store may already hold.
  RunningHost again(site_, certs_, temp_ / "again");
  ASSERT_TRUE(again.ready());
  // Compared with the copies read before the first host was stopped, so a regenerated certificate
  // would show as different bytes.
  EXPECT_TRUE(readFile(certs_ / "ca.pem") == ca);
  EXPECT_TRUE(readFile(certs_ / "server.pem") == server);
  EXPECT_EQ(fetchHttps("localhost", again.httpsPort(), certs_ / "ca.pem", "/").status, 200);
  // SIGINT must end the host with the same exit code as SIGTERM did above.
  EXPECT_EQ(again.process().stop(SIGINT), 0);
}

TEST_F(HostTest, APortInUseIsAClearFailure) {
  // The fixture's host already holds this port, so the second process cannot bind it.
  const RunResult run = test::run({hostPath(), "--root", site_, "--cert-dir", certs_, "--http-port",
                                   std::to_string(host_->httpPort())});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(
      run.err.find("cannot listen for http on 127.0.0.1:" + std::to_string(host_->httpPort())),
      std::string::npos)
      << run.err;
}

TEST(Host, CommandLineErrors) {
  TempFolder temp;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string error;
  };
  // A command line that cannot be accepted exits with 2, such as port 70000, above the highest
  // port 65535. A well-formed command whose folder does not exist exits with 1.
  const std::vector<Case> cases = {
      {{"--cert-dir", temp / "c"}, 2, "missing option --root"},
      {{"--root", temp.path(), "--cert-dir", temp / "c", "--http-port", "70000"},
       2,
       "invalid --http-port \"70000\""},
      {{"--root", temp.path(), "--cert-dir", temp / "c", "--verbose"},
       2,
       "unknown option --verbose"},
      {{"--root", temp / "missing", "--cert-dir", temp / "c"}, 1, "folder to serve not found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {hostPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = test::run(argv);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace vm::tools_test
