#include "updater_process.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vaelmoor/product.h>

#include "base/paths.h"
#include "support/eventually.h"
#include "support/zip_writer.h"

namespace vm::updater_tool::test {

using namespace std::chrono_literals;

// Filesystem errors go to `ec` instead of being thrown; an error midway ends the walk with the
// names found so far.
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted to make lists comparable.
  std::ranges::sort(names);
  return names;
}

// Text appended after an executable's image is not loaded, so the program still runs, yet each id
// gives different bytes and thus a different digest.
std::string standinRelease(const std::string& id) {
  return readFile(VM_TEST_STANDIN_BINARY) + "\nstandin-id=" + id + "\n";
}

std::string brokenStandin(const std::string& id, const std::string& how) {
  return standinRelease(id) + "standin-broken=" + how + "\n";
}

// The launcher entry is stored with mode 0755 here, while releasePackage stores 0644.
std::string packageOf(const std::string& launcherBytes) {
  return *vm::test::zipBytes(
      {vm::test::zipFile(std::string(product::kLauncherExeName), launcherBytes, 0755)});
}

std::string manifestJson(const std::string& version, const std::string& url,
                         const std::string& sha256, long long size) {
  // ordered_json keeps the keys in the order written here; the plain json type would sort them by
  // name.
  return nlohmann::ordered_json{{"product", "Vaelmoor Launcher"},
                                {"version", version},
                                {"url", url},
                                {"sha256", sha256},
                                {"size", size}}
      .dump();
}

void LauncherFolderTest::SetUp() {
  Result<fs::path> made = makeTempDir("vmupdater-test-");
  // A failure here returns from SetUp, and gtest then skips the test body.
  ASSERT_TRUE(made) << made.error().text();
  root = *made;
  // An apostrophe and a space: no part of the install may take the path as a command text.
  app = root / "Vaelmoor's launcher";
  fs::create_directories(app);
  fs::copy_file(VM_TEST_UPDATER_BINARY, app / product::kUpdaterExeName);
  launcher = app / product::kLauncherExeName;
  workingFolder = app;
  // These bytes carry no standin-id mark, unlike a launcher built by standinRelease.
  originalLauncher = readFile(VM_TEST_STANDIN_BINARY);
  writeFile(launcher, originalLauncher, fs::perms(0755));
  writeFile(app / "launcher.version", "0.7.0\n");
}

// Drops the child handles, then kills what still runs from the folder, and removes the folder last
// so that no launcher writes into it during the removal.
void LauncherFolderTest::TearDown() {
  launchers.clear();
  stopStrayStandins();
  removeAllQuietly(root);
}

void LauncherFolderTest::publish(const std::string& version, const std::string& package) {
  const std::string packagePath = "/downloads/launcher-" + version + ".zip";
  // The package is served before the manifest that names it, so an updater that sees the new
  // manifest can already fetch the package.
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
  // Records a non-fatal failure and returns an empty string, because gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().text());
  return bytes ? *bytes : std::string();
}

// The caller owns the running process. Its output goes to files, not pipes, so it cannot stall on
// a full pipe while the test does other things.
std::unique_ptr<ChildProcess> LauncherFolderTest::startUpdater(
    const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv{(app / product::kUpdaterExeName).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The io folder lies beside the launcher folder, so captured output does not appear among the
  // launcher folder's entries.
  fs::create_directories(root / "io");
  vm::test::Environment environment = updaterEnvironment();
  for (const std::string& setting : extraEnv) {
    // Each setting needs an '='. Only the first one splits, so "A=b=c" sets A to "b=c", and a
    // setting replaces a default of the same name.
    const std::size_t equals = setting.find('=');
    environment[setting.substr(0, equals)] = setting.substr(equals + 1);
  }
  auto updater =
      std::make_unique<ChildProcess>(argv, vm::test::ChildOptions{.environment = environment,
                                                                  .workingDirectory = workingFolder,
                                                                  .output = updaterOutput(),
                                                                  .error = root / "io" / "stderr"});
  EXPECT_TRUE(updater->started()) << updater->errorOutput();
  return updater;
}

ProcessResult LauncherFolderTest::runUpdater(const std::vector<std::string>& args,
                                             const std::vector<std::string>& extraEnv,
                                             const fs::path& stdinPath) {
  std::vector<std::string> argv{(app / product::kUpdaterExeName).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  vm::test::Environment environment = updaterEnvironment();
  for (const std::string& setting : extraEnv) {
    const std::size_t equals = setting.find('=');
    environment[setting.substr(0, equals)] = setting.substr(equals + 1);
  }
  // The updater weighs its own memory: the count this process gets for its child also holds this
  // process's own memory from before the child's program was loaded.
  const fs::path peakFile = root / "io" / "peak-kib";
  fs::create_directories(peakFile.parent_path());
  // Clears the figure of an earlier run; when this run writes none, peakResidentKiB keeps what
  // run() put there.
  fs::remove(peakFile);
  // Set after extraEnv has been applied, so a test's settings cannot redirect it.
  environment["VMUPDATER_TEST_PEAK_MEMORY_FILE"] = peakFile.string();
  ProcessResult result = vm::test::run(
      argv, {.environment = environment, .workingDirectory = workingFolder, .input = stdinPath});
  if (const std::string peak = readFile(peakFile); !peak.empty()) {
    result.peakResidentKiB = std::stol(peak);
  }
  return result;
}

// startUpdater and runUpdater lay extraEnv over this, so a test can name keys or another manifest
// there; runUpdaterIntoClosedPipe uses it unchanged.
vm::test::Environment LauncherFolderTest::updaterEnvironment() const {
  // Unsigned unless a test names keys, whatever keys the build was made with.
  return {{"VMUPDATER_TEST_MANIFEST_URL", host.httpUrl(kManifestPath)},
          {"VMUPDATER_TEST_RELEASE_KEYS", ""}};
}

int LauncherFolderTest::runUpdaterIntoClosedPipe(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(app / product::kUpdaterExeName).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  vm::test::ChildProcess updater(argv, {.environment = updaterEnvironment(),
                                        .workingDirectory = workingFolder,
                                        .closedOutput = true});
  // -2 means the updater was still running after 60 seconds, which keeps a hang apart from the -1
  // of a signal.
  return updater.waitForExit(std::chrono::seconds(60)).value_or(-2);
}

std::vector<std::string> LauncherFolderTest::logRecords() {
  static const std::regex kHead(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> records;
  std::istringstream lines(readFile(app / "updater.log"));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, kHead)) << line;
    // The head takes 10 + 1 + 8 + 1 = 20 characters, so the text starts at index 20. A line no
    // longer than that is kept whole; a line with a malformed head fails the test but is still
    // returned.
    records.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return records;
}

// Reads the whole file anew on each call, which lets waitForStandinLines see new lines as it
// polls.
std::vector<std::string> LauncherFolderTest::standinLines() {
  std::vector<std::string> lines;
  std::istringstream text(readFile(app / "standin-starts.txt"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// `count` is a total for the folder, not a number of new lines: to wait for one more start, take
// the current size first and pass it plus one.
bool LauncherFolderTest::waitForStandinLines(std::size_t count) {
  return vm::test::eventually([&] { return standinLines().size() >= count; }, 5s);
}

std::size_t LauncherFolderTest::startsOf(const std::string& id) {
  std::size_t count = 0;
  // The space after the id ends the match, so "r1" does not count lines of "r10". Each comparison
  // adds 0 or 1.
  for (const std::string& line : standinLines()) count += line.starts_with("id=" + id + " ");
  return count;
}

bool LauncherFolderTest::startAsPlayer() {
  const std::size_t before = standinLines().size();
  ChildProcess started({launcher.string()}, {.output = "/dev/null", .error = "/dev/null"});
  if (!started.started()) return false;
  const bool wrote = waitForStandinLines(before + 1);
  // The result is settled by now, so killing a launcher that stays open does not turn a successful
  // start into a failure.
  if (!started.waitForExit(2s)) started.stop(SIGKILL);
  return wrote;
}

// Searches /proc because these processes were started by the updater, so the test holds no handle
// to them.
void LauncherFolderTest::stopStrayStandins() {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names in /proc are process ids.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A separate error code, so that a process that has just ended or whose link may not be read
    // is skipped without stopping the walk.
    std::error_code unreadable;
    const std::string exe = fs::read_symlink(it->path() / "exe", unreadable).string();
    // The trailing slash keeps a sibling folder whose name merely begins the same from matching.
    // Linux appends " (deleted)" to the link of a removed file, so a prefix test still finds
    // launchers that were replaced while running.
    if (!unreadable && exe.starts_with(app.string() + "/")) ::kill(std::stoi(name), SIGKILL);
  }
}

ChildProcess& LauncherFolderTest::startInstalledLauncher(const std::string& mode) {
  writeFile(app / "standin-mode", mode);
  const std::size_t before = standinLines().size();
  launchers.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{launcher.string()},
      vm::test::ChildOptions{
          .workingDirectory = app, .output = "/dev/null", .error = "/dev/null"}));
  EXPECT_TRUE(launchers.back()->started()) << launchers.back()->errorOutput();
  EXPECT_TRUE(waitForStandinLines(before + 1));
  fs::remove(app / "standin-mode");
  // The vector holds pointers, so this reference survives later starts and stays valid until
  // TearDown clears the list.
  return *launchers.back();
}

}  // namespace vm::updater_tool::test
