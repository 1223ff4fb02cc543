#include "tool_runner.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/paths.h"

extern char** environ;

namespace vm::tools_test {
namespace {

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!extra.contains(name)) environment.push_back(text);
  }
  for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
  return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
            const std::map<std::string, std::string>& extraEnv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err == out) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = environmentWith(extraEnv);
  auto argPointers = pointers(args);
  auto envPointers = pointers(environment);
  pid_t pid = -1;
  const int status = ::posix_spawn(&pid, args.front().c_str(), &actions, nullptr,
                                   argPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  return status == 0 ? pid : -1;
}

int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TempFolder::TempFolder() {
  auto made = vm::makeTempDir("vm-tools-test-");
  if (!made) throw std::runtime_error(made.error().text());
  path_ = *made;
}

TempFolder::~TempFolder() {
  vm::removeAllQuietly(path_);
}

RunResult runTool(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& extraEnv) {
  TempFolder logs;
  const fs::path out = logs / "out";
  const fs::path err = logs / "err";
  RunResult result;
  const pid_t pid = spawn(argv, out, err, extraEnv);
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = exitCodeOf(status);
  }
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& logFile,
                           const std::map<std::string, std::string>& extraEnv,
                           const std::optional<fs::path>& errorFile)
    : pid_(spawn(argv, logFile, errorFile.value_or(logFile), extraEnv)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = true;
      return exitCodeOf(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || ended_) return -1;
  ::kill(pid_, signal);
  return waitForExit(timeout).value_or(-1);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode);
}

std::string sha256Hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::map<std::string, std::string> readTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      tree[entry.path().lexically_relative(root).generic_string()] = readFile(entry.path());
    }
  }
  return tree;
}

std::vector<ZipMember> readZip(const fs::path& archive) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (zip == nullptr) throw std::runtime_error("cannot open zip " + archive.string());
  std::vector<ZipMember> members;
  const auto count = static_cast<zip_uint64_t>(zip_get_num_entries(zip, 0));
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, i, 0, &stat);
    ZipMember member;
    member.name = stat.name;
    member.method = stat.comp_method;
    member.modified = stat.mtime;
    member.extraFields = zip_file_extra_fields_count(zip, i, ZIP_FL_LOCAL | ZIP_FL_CENTRAL);
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip, i, 0, &member.madeBy, &attributes);
    member.mode = (attributes >> 16) & 07777u;
    member.fileType = (attributes >> 16) & S_IFMT;
    zip_file_t* file = zip_fopen_index(zip, i, 0);
    std::array<char, 8192> buffer{};
    zip_int64_t read = 0;
    while ((read = zip_fread(file, buffer.data(), buffer.size())) > 0) {
      member.bytes.append(buffer.data(), static_cast<std::size_t>(read));
    }
    zip_fclose(file);
    members.push_back(std::move(member));
  }
  zip_discard(zip);
  return members;
}

bool waitForFile(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

fs::path publisherPath() {
  return VM_PUBLISH_EXE;
}

fs::path hostPath() {
  return VM_HOST_EXE;
}

std::optional<fs::path> demoGamePath() {
  const fs::path path = VM_DEMO_GAME_EXE;
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<fs::path> findProgram(const std::string& name) {
  std::string searchPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  searchPath += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream folders(searchPath);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace vm::tools_test
