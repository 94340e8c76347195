/*
 * These tests check that lines from Logf and LogLine reach standard error and lines from PrintLine
 * reach standard output, with none lost, split or repeated. Redirect swaps a standard descriptor
 * for a file and calls FlushLog on both sides of the swap, so batched lines land where they were
 * written. One test logs from four threads and checks counts and per-thread order; the other forks
 * and checks that the child does not write the parent's pending line again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/log.h"
#include "core/log_flush.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::TempDir;

// Points a standard stream's descriptor at a file while alive.
class Redirect {
 public:
  // saved_ keeps a duplicate of the original descriptor so the destructor can restore it.
  Redirect(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    // Flushing first sends lines logged earlier to the old target rather than into this file.
    FlushLog();
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~Redirect() {
    FlushLog();
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advancing past each match counts non-overlapping occurrences only.
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// Lines from many threads all arrive, each on its own stream, each thread's in order.
TEST(Log, BatchedLinesArriveWholeAndInOrder) {
  TempDir dir;
  constexpr int kThreads = 4, kLines = 2000;
  {
    Redirect err(2, dir.File("err")), out(1, dir.File("out"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          Logf("thread {} line {}", t, i);
          if (i % 2 == 0) PrintLine(fmt::format("access {} {}", t, i));
        }
      });
    for (auto& th : threads) th.join();
  }
  auto err = ReadWholeFile(dir.File("err"));
  auto out = ReadWholeFile(dir.File("out"));
  ASSERT_TRUE(err && out);
  EXPECT_EQ(Count(*err, " line "), size_t(kThreads * kLines));
  EXPECT_EQ(Count(*out, "access "), size_t(kThreads * kLines / 2));
  EXPECT_EQ(Count(*err, "access "), 0u);
  for (int t = 0; t < kThreads; ++t) {
    size_t last = 0;
    // Every 97th line is sampled; each must appear after the previous sampled line of the same
    // thread.
    for (int i = 0; i < kLines; i += 97) {
      size_t at = err->find(fmt::format("thread {} line {}\n", t, i));
      ASSERT_NE(at, std::string::npos) << t << " " << i;
      EXPECT_GE(at, last);
      last = at;
    }
  }
}

// A forked child writes its own lines, never its parent's pending ones a second time.
TEST(Log, ForkedChildDoesNotRepeatPendingLines) {
  TempDir dir;
  {
    Redirect err(2, dir.File("err"));
    LogLine("parent before fork");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LogLine("child line");
      FlushLog();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  auto err = ReadWholeFile(dir.File("err"));
  ASSERT_TRUE(err);
  EXPECT_EQ(Count(*err, "parent before fork"), 1u);
  EXPECT_EQ(Count(*err, "child line"), 1u);
}

}  // namespace
}  // namespace norvane
