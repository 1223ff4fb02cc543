/*
 * Finds the programs under test and reads back what they produce, as plain strings and structs a
 * test can compare. Trees and archives are read into memory whole, which suits small samples. A
 * temporary folder that cannot be made or an archive that cannot be opened is thrown as an
 * exception, while a program that is absent comes back as nullopt, so the test can skip.
 */
#include "tool_runner.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "base/paths.h"

namespace vm::tools_test {

TempFolder::TempFolder() {
  auto made = vm::makeTempDir("vm-tools-test-");
  if (!made) throw std::runtime_error(made.error().text());
  path_ = *made;
}

TempFolder::~TempFolder() {
  vm::removeAllQuietly(path_);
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
  // ZIP_CHECKCONS adds libzip's consistency checks, so an archive whose headers disagree fails to
  // open instead of passing with odd values.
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
    // The upper 16 bits hold the Unix st_mode: 0x81ED0000 shifted by 16 is octal 0100755, which
    // splits into mode 0755 and the type of a regular file.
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
  // These folders come last, so PATH wins; the sbin ones are often missing from an ordinary user's
  // PATH.
  searchPath += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream folders(searchPath);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // By convention an empty PATH entry means the current folder; it is left out here.
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace vm::tools_test
