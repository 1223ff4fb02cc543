#include "updater_process.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vaelmoor/product.h>

#include "base/paths.h"
#include "support/zip_writer.h"

extern char** environ;

namespace vm::updater_tool::test {
namespace {

using namespace std::chrono_literals;

// This process's environment with `extra` ("NAME=value") laid over it; of two settings of one
// name in `extra`, the later wins.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  std::vector<std::string> taken;
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (std::ranges::find(taken, nameOf(*it)) != taken.end()) continue;
    taken.push_back(nameOf(*it));
    env.push_back(*it);
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::ranges::find(taken, nameOf(*entry)) == taken.end()) env.emplace_back(*entry);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

pid_t spawn(std::vector<std::string> argv, const fs::path& cwd, std::vector<std::string> env,
            const fs::path& in, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

std::string standinRelease(const std::string& id) {
  return readFile(VM_TEST_STANDIN_BINARY) + "\nstandin-id=" + id + "\n";
}

std::string manifestJson(const std::string& version, const std::string& url,
                         const std::string& sha256, long long size) {
  return nlohmann::ordered_json{{"product", "Vaelmoor Launcher"},
                                {"version", version},
                                {"url", url},
                                {"sha256", sha256},
                                {"size", size}}
      .dump();
}

void LauncherFolderTest::SetUp() {
  Result<fs::path> made = makeTempDir("vmupdater-test-");
  ASSERT_TRUE(made) << made.error().text();
  root = *made;
  // An apostrophe and a space: no part of the install may take the path as a command text.
  app = root / "Vaelmoor's launcher";
  fs::create_directories(app);
  fs::create_directories(root / "io");
  fs::copy_file(VM_TEST_UPDATER_BINARY, app / product::kUpdaterExeName);
  launcher = app / product::kLauncherExeName;
  workingFolder = app;
  originalLauncher = readFile(VM_TEST_STANDIN_BINARY);
  writeFile(launcher, originalLauncher, 0755);
  writeFile(app / "launcher.version", "0.7.0\n");
}

void LauncherFolderTest::TearDown() {
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    waitFor(pid);
  }
  removeAllQuietly(root);
}

void LauncherFolderTest::publish(const std::string& version, const std::string& package) {
  const std::string packagePath = "/downloads/launcher-" + version + ".zip";
  host.serve(packagePath, package);
  host.serve(kManifestPath, manifestJson(version, host.httpUrl(packagePath), sha256Hex(package),
                                         static_cast<long long>(package.size())));
}

std::string LauncherFolderTest::releasePackage(const std::string& id,
                                               const std::optional<std::string>& versionFile) {
  // Mode 0644 on purpose: the installed launcher must be runnable whatever the archive says.
  std::vector<vm::test::ZipEntrySpec> entries{
      vm::test::zipFile(std::string(product::kLauncherExeName), standinRelease(id), 0644)};
  if (versionFile) entries.push_back(vm::test::zipFile("launcher.version", *versionFile));
  Result<std::string> bytes = vm::test::zipBytes(entries);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().text());
  return bytes ? *bytes : std::string();
}

pid_t LauncherFolderTest::startUpdater(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(app / product::kUpdaterExeName).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid =
      spawn(argv, workingFolder,
            environmentWith({"VMUPDATER_TEST_MANIFEST_URL=" + host.httpUrl(kManifestPath)}),
            "/dev/null", updaterOutput(), root / "io" / "stderr");
  EXPECT_GT(pid, 0);
  return pid;
}

ProcessResult LauncherFolderTest::runUpdater(const std::vector<std::string>& args,
                                             const std::vector<std::string>& extraEnv,
                                             const fs::path& stdinPath) {
  std::vector<std::string> argv{(app / product::kUpdaterExeName).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{"VMUPDATER_TEST_MANIFEST_URL=" + host.httpUrl(kManifestPath)};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  const fs::path out = root / "io" / "stdout";
  const fs::path err = root / "io" / "stderr";
  const pid_t pid = spawn(argv, workingFolder, environmentWith(env), stdinPath, out, err);
  EXPECT_GT(pid, 0);
  ProcessResult result;
  if (pid > 0) result.status = waitFor(pid);
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

std::vector<std::string> LauncherFolderTest::logRecords() {
  static const std::regex kHead(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> records;
  std::istringstream lines(readFile(app / "updater.log"));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, kHead)) << line;
    records.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return records;
}

std::vector<std::string> LauncherFolderTest::standinLines() {
  std::vector<std::string> lines;
  std::istringstream text(readFile(app / "standin-starts.txt"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

bool LauncherFolderTest::waitForStandinLines(std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    if (standinLines().size() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t LauncherFolderTest::startInstalledLauncher(const std::string& mode) {
  writeFile(app / "standin-mode", mode);
  const std::size_t before = standinLines().size();
  const pid_t pid =
      spawn({launcher.string()}, app, environmentWith({}), "/dev/null", "/dev/null", "/dev/null");
  EXPECT_GT(pid, 0);
  if (pid > 0) children.push_back(pid);
  EXPECT_TRUE(waitForStandinLines(before + 1));
  fs::remove(app / "standin-mode");
  return pid;
}

bool LauncherFolderTest::isAlive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace vm::updater_tool::test
