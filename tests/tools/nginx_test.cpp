// A standard web server serves the published tree as well as the local host: nginx, configured
// by the site file in the repository, started as a child process of its own.
#include <thread>

#include <gtest/gtest.h>

#include "site_fixture.h"
#include "support/refusing_port.h"

namespace vm::tools_test {
namespace {

// Starts nginx with an edited copy of the repository's site file, starts the local host over the
// same tree, and sends both the same requests to compare their answers. replaceOnce sets the
// listen and root lines, nginxConfiguration writes the result as site.conf and returns the main
// configuration around it, and the test polls with answers until nginx responds. replaceOnce
// insists on exactly one match and leaves the text alone otherwise. Its assertion ends only
// itself, so the caller must ask for a fatal failure before using the configuration.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the site file no longer holds \"" << from << "\"";
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << "\"" << from << "\" appears twice";
  text.replace(at, from.size(), to);
}

// The repository's site file with its two marked lines set for this run, inside a main
// configuration that keeps every file nginx writes in `work`.
std::string nginxConfiguration(const fs::path& work, const fs::path& site, int port) {
  std::string server = readFile(VM_NGINX_SITE);
  // Loopback and a free port let the test run beside another web server and without the rights
  // port 80 usually needs.
  replaceOnce(server, "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
  replaceOnce(server, "root /srv/vaelmoor;", "root " + site.string() + ";");
  writeFile(work / "site.conf", server);
  const std::string w = work.string();
  // With daemon and master process off, nginx stays in the very process the test started, so
  // waiting for it and signalling it reach the server itself. The temporary paths replace built-in
  // defaults that an ordinary user may be unable to write. The site file is included inside the
  // http block because a server block is only valid there.
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " +
         w +
         "/nginx.pid;\n"
         "error_log " +
         w +
         "/error.log;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log " +
         w +
         "/access.log;\n"
         "  client_body_temp_path " +
         w +
         "/body;\n"
         "  proxy_temp_path " +
         w +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         w +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         w +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         w +
         "/scgi;\n"
         "  include " +
         w +
         "/site.conf;\n"
         "}\n";
}

// Any HTTP response counts, whatever its status; only a failed exchange gives false. The short
// connection timeout keeps one poll from using up the caller's deadline.
bool answers(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  return static_cast<bool>(client.Get("/downloads/version.json"));
}

TEST(Nginx, ServesThePublishedTreeJustAsTheLocalHostDoes) {
  const auto nginx = findProgram("nginx");
  if (!nginx) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";

  TempFolder temp;
  const fs::path site = temp / "site";
  publishSampleSite(temp.path(), site);
  ASSERT_FALSE(HasFatalFailure());
  RunningHost host(site, temp / "certs", temp.path());
  ASSERT_TRUE(host.ready());

  const fs::path work = temp / "nginx";
  fs::create_directories(work);
  // The port is picked before nginx starts because it has to be written into the configuration.
  const int port = test::freeLoopbackPort();
  const std::string config = nginxConfiguration(work, site, port);
  // nginxConfiguration returns a string even when a replacement failed, so this check keeps nginx
  // from starting on the unedited address or root.
  ASSERT_FALSE(HasFatalFailure());
  writeFile(work / "nginx.conf", config);
  // -e names the error log that applies before the configuration has been read, so early
  // complaints land in the work folder too.
  ChildProcess server({*nginx, "-p", work, "-c", work / "nginx.conf", "-e", work / "error.log"},
                      {.output = work / "output.log", .error = work / "output.log"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop ends on an answer, on the deadline or when nginx exits. Waiting 20 ms for an exit
  // doubles as the pause between polls, and a rejected configuration fails at once with the logs
  // instead of after 20 seconds.
  while (!answers(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "nginx did not answer:\n"
        << readFile(work / "output.log") << readFile(work / "error.log");
    ASSERT_FALSE(server.waitForExit(std::chrono::milliseconds(20)).has_value())
        << "nginx ended:\n"
        << readFile(work / "output.log") << readFile(work / "error.log");
  }

  struct Request {
    std::string path;
    std::string range;
    int status;
  };
  // The ranges cover a closed one (1000-4999, 4000 bytes), an open end, a suffix, and a start far
  // beyond the package, which must be 416.
  const std::vector<Request> requests = {
      {"/downloads/version.json", "", 200},
      {"/downloads/launcher-manifest.json", "", 200},
      {"/downloads/game/Vaelmoor-1.0.0.zip", "", 200},
      {"/downloads/game/Vaelmoor-1.0.0.zip", "bytes=1000-4999", 206},
      {"/downloads/game/Vaelmoor-1.0.0.zip", "bytes=2000-", 206},
      {"/downloads/game/Vaelmoor-1.0.0.zip", "bytes=-100", 206},
      {"/downloads/game/Vaelmoor-1.0.0.zip", "bytes=99999999-", 416},
      {"/downloads/changelogs/launcher-v0.8.0.html", "", 200},
      {"/downloads/changelogs/game-v1.0.0.html", "", 200},
      {"/downloads/launcher/VaelmoorLauncher-0.8.0.zip", "bytes=0-99", 206},
      {"/downloads/missing.json", "", 404},
  };
  for (const Request& request : requests) {
    SCOPED_TRACE(request.path + " " + request.range);
    const Fetched fromNginx = fetchHttp(port, request.path, request.range);
    const Fetched fromHost = fetchHttp(host.httpPort(), request.path, request.range);
    EXPECT_EQ(fromNginx.status, request.status);
    EXPECT_EQ(fromHost.status, request.status);
    EXPECT_EQ(fromNginx.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(fromHost.header("Access-Control-Allow-Origin"), "*");
    // Compared for every status, so the form sent with a 416 has to match as well.
    EXPECT_EQ(fromNginx.header("Content-Range"), fromHost.header("Content-Range"));
    // Bodies and types of error answers are left out, as nginx writes its own error pages.
    if (request.status == 200 || request.status == 206) {
      EXPECT_TRUE(fromNginx.body == fromHost.body) << "the two servers sent different bytes";
      EXPECT_EQ(fromNginx.header("Content-Type"), fromHost.header("Content-Type"));
    }
    if (request.status == 200) {
      EXPECT_EQ(fromNginx.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(fromHost.header("Accept-Ranges"), "bytes");
    }
  }
  // SIGQUIT asks nginx for a graceful shutdown, which must end with exit code 0.
  EXPECT_EQ(server.stop(SIGQUIT), 0) << readFile(work / "error.log");
}

}  // namespace
}  // namespace vm::tools_test
