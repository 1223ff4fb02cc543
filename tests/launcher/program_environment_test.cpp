// The web engine's helper processes get the launcher's allocator tuning through the environment;
// the programs the launcher starts get the environment it was given. Each test runs in a process
// of its own (the tuning is once per process).
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/helper_environment.h"
#include "launcher/process.h"

namespace vm::launcher {
namespace {

constexpr const char* kHelperTunable = "glibc.malloc.mmap_threshold=131072";

// The exit status of a shell that checks its GLIBC_TUNABLES against `expected` (unset: "-").
int childSees(const std::string& expected) {
  const Result<ProgramEnd> end = runDetachedToEnd(
      "/bin/sh", {"-c", "test \"${GLIBC_TUNABLES--}\" = \"$0\"", expected}, std::nullopt);
  EXPECT_TRUE(end.has_value()) << (end ? "" : end.error().text());
  return end ? end->exitStatus : -1;
}

TEST(ProgramEnvironment, ProgramsStartWithoutTheHelpersTuningWhenTheLauncherHadNone) {
  unsetenv("GLIBC_TUNABLES");
  tuneHelperProcessAllocator();
  EXPECT_STREQ(std::getenv("GLIBC_TUNABLES"), kHelperTunable);
  EXPECT_EQ(childSees("-"), 0);
}

TEST(ProgramEnvironment, ProgramsKeepTheUsersOwnTunablesWhichTheHelpersGetToo) {
  // glibc's default, so that the shell started here runs as it would anyway.
  const std::string own = "glibc.malloc.tcache_count=7";
  setenv("GLIBC_TUNABLES", own.c_str(), 1);
  tuneHelperProcessAllocator();
  EXPECT_EQ(std::string(std::getenv("GLIBC_TUNABLES")), own + ":" + kHelperTunable);
  EXPECT_EQ(childSees(own), 0);
  // The rest of the environment travels as it is.
  setenv("VM_PROGRAM_ENVIRONMENT_PROBE", "kept", 1);
  const Result<ProgramEnd> end =
      runDetachedToEnd("/bin/sh", {"-c", "test \"$VM_PROGRAM_ENVIRONMENT_PROBE\" = kept"}, {});
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->exitStatus, 0);
}

}  // namespace
}  // namespace vm::launcher
