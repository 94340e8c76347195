// Whole-file reads and atomic replacement: modes, leftovers and the step a failure names.

#include "core/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

int Mode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(FileModule, AtomicWriteReplacesOwnerOnlyAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  // A stale temporary file with wide permissions must not lend them to the new file.
  std::ofstream(path + ".tmp") << "stale";
  fs::permissions(path + ".tmp", fs::perms::all);
  ASSERT_TRUE(WriteFileAtomic(path, "new"));
  EXPECT_EQ(*ReadWholeFile(path), "new");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(FileModule, FailuresNameTheirStep) {
  TempDir dir;
  const std::string blocked = dir.path() + "/a";  // its temporary name is taken by a directory
  fs::create_directories(blocked + ".tmp");
  auto open = WriteFileAtomic(blocked, "x");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().step, FileWriteStep::kOpen);
  EXPECT_EQ(open.error().error.message(), "open " + blocked + ".tmp: is a directory");

  const std::string target = dir.path() + "/b";  // a non-empty directory cannot be renamed over
  fs::create_directories(target + "/inside");
  auto rename = WriteFileAtomic(target, "x");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().step, FileWriteStep::kRename);
  EXPECT_EQ(rename.error().error.message().rfind("rename " + target + ".tmp " + target + ": ", 0), 0u)
      << rename.error().error.message();
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(FileModule, ReadsDistinguishMissingFromUnreadable) {
  TempDir dir;
  const std::string missing = dir.path() + "/none";
  EXPECT_EQ(ReadWholeFile(missing).error().message(), "open " + missing + ": no such file or directory");
  auto absent = ReadWholeFileIfPresent(missing);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // A directory opens but cannot be read: a failure, not an empty file.
  EXPECT_EQ(ReadWholeFileIfPresent(dir.path()).error().message(), "read " + dir.path() + ": is a directory");

  const std::string empty = dir.path() + "/empty";
  std::ofstream(empty).flush();
  EXPECT_EQ(ReadWholeFile(empty).value(), "");
}

TEST(FileModule, UniqueFdClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  UniqueFd a(fds[0]);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), fds[0]);
  EXPECT_EQ(b.Close(), 0);
  EXPECT_FALSE(b);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed, and not again by the destructors
}

}  // namespace
}  // namespace norvane
