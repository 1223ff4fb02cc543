/*
 * Checks that errors wrapped in one another read as a single line, keep their causes and can be
 * recognised by kind, and that the helpers build the same form.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vm {
namespace {

inline const ErrorKind kCancelledForTest{"cancelled"};
inline const ErrorKind kOtherForTest{"other"};

TEST(Error, WrappingReadsLeftToRightAndKeepsTheCause) {
  Error inner("download cancelled by user", &kCancelledForTest);
  Error middle = Error::wrap("download failed after 4 attempts", inner);
  Error outer = Error::wrap("download failed", middle);

  EXPECT_EQ(outer.text(), "download failed: download failed after 4 attempts: download cancelled by user");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), middle.text());
  EXPECT_EQ(outer.cause()->cause()->text(), "download cancelled by user");
  // The kind was given to the innermost error alone, two wraps down, so is() has to search the
  // chain and not just the outer error.
  EXPECT_TRUE(outer.is(kCancelledForTest));
  EXPECT_FALSE(outer.is(kOtherForTest));

  // A copy of a wrapped error keeps its whole chain.
  Error copy = outer;
  EXPECT_TRUE(copy.is(kCancelledForTest));
}

TEST(Error, SameTextWithoutTheKindIsNotRecognised) {
  Error lookalike = Error::wrap("x", Error("download cancelled by user"));
  EXPECT_FALSE(lookalike.is(kCancelledForTest));
}

TEST(Error, HelpersBuildResults) {
  // The format arguments fill the new text, which then goes in front of the cause after a colon.
  Result<int> failed = wrapf(Error("boom"), "failed to extract {}", "a.txt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to extract a.txt: boom");
  EXPECT_EQ(failed.error().cause()->text(), "boom");

  EXPECT_EQ(systemError("open", "/x/y", ENOENT).text(), "open /x/y: no such file or directory");
}

}  // namespace
}  // namespace vm
