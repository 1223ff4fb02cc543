// Owns a working folder for a test until it is killed or its input ends:
//
//   vm_folder_owner <parent> <prefix>
//
// Prints the folder's path on a line of its own once the folder is made and locked, or nothing
// and exits 1 when it cannot be made.
#include <cstdio>
#include <iostream>
#include <string>

#include "base/work_folder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vm_folder_owner <parent> <prefix>\n", stderr);
    return 2;
  }
  auto folder = vm::WorkFolder::create(argv[1], argv[2]);
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", folder->path().c_str());
  std::fflush(stdout);
  // Holds the folder until the test kills this program; an ended input (the test gone) ends it
  // too, with the folder removed as on any orderly end.
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
