// vm-publish: writes game and launcher releases as a folder tree for the product's web host.
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "publish/command_line.h"

namespace {

using vm::publish::Publication;

// Prints the files in the order they were written, with out put before their relative names. A
// size of zero means that the part does not apply, so its line is left out.
void report(const Publication& publication, const std::filesystem::path& out) {
  for (const std::string& file : publication.written)
    fmt::print("wrote {}\n", (out / file).string());
  fmt::print("package sha256 {} ({} bytes)\n", publication.packageSHA256, publication.packageBytes);
  if (publication.directoryBytes > 0)
    fmt::print("package central directory {} bytes\n", publication.directoryBytes);
  if (publication.chunkedFiles > 0)
    fmt::print("chunk index {} bytes for {} files\n", publication.chunkIndexBytes,
               publication.chunkedFiles);
  for (const std::string& file : publication.unindexed)
    fmt::print("chunked but left out of the chunk index (too many chunks for its size): {}\n",
               file);
  // Tests whether a serial is present, not its value, so a serial of 0 would be printed too.
  if (publication.serial) fmt::print("signed, serial {}\n", *publication.serial);
}

// Returns the exit code: 0 for a finished release or for help, 1 for a release that failed.
int run(const vm::publish::Command& command) {
  vm::Result<Publication> published;
  std::filesystem::path out;
  // get_if gives null when the variant holds another type. The last branch takes whatever is left,
  // today only HelpRequest; a new kind of command needs its own branch or it would just print the
  // usage text.
  if (const auto* game = std::get_if<vm::publish::GameReleaseOptions>(&command)) {
    published = vm::publish::publishGame(*game);
    out = game->out;
  } else if (const auto* launcher = std::get_if<vm::publish::LauncherReleaseOptions>(&command)) {
    published = vm::publish::publishLauncher(*launcher);
    out = launcher->out;
  } else {
    fmt::print("{}", vm::publish::usageText());
    return 0;
  }
  if (!published) {
    fmt::print(stderr, "vm-publish: {}\n", published.error().text());
    return 1;
  }
  report(*published, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which lives as long as the program, so the parsed text needs no
  // copy here.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto command = vm::publish::parseCommandLine(args);
  if (!command) {
    fmt::print(stderr, "vm-publish: {}\n\n{}", command.error().text(), vm::publish::usageText());
    // Wrong arguments exit with 2, apart from the 1 of a failed release.
    return 2;
  }
  return run(*command);
}
