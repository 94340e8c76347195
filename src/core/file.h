#pragma once
// Whole-file reads and atomic replacement of small state files (config.json, its backup,
// sync_state.json), with OS errors worded one way: "open config.json: no such file or
// directory" (lower-case, like every error text here).

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace norvane {

// "<op> <path>: <strerror(err)>" with the OS text starting lower-case.
std::string OsErrorText(std::string_view op, std::string_view path, int err);

// Owns a file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);
  // Closes now and reports close's own failure (errno), which a destructor would lose.
  int Close();

 private:
  int fd_ = -1;
};

// The whole file. A directory or an I/O error is a failure, never an empty text.
// Errors: "open <path>: ...", "read <path>: ...".
Result<std::string> ReadWholeFile(const std::string& path);
// The same, with nullopt for a file that does not exist.
Result<std::optional<std::string>> ReadWholeFileIfPresent(const std::string& path);

// Which step of an atomic replacement failed; callers word their errors by step.
enum class FileWriteStep { kOpen, kWrite, kSync, kClose, kRename };

struct FileWriteError {
  FileWriteStep step;
  Error error;  // "open <path>.tmp: ...", ..., "rename <path>.tmp <path>: ..."
};

// Writes `data` to <path>.tmp (created with `mode`, which a stale temporary file is also
// set to), flushes it to disk and renames it over `path`: a crash leaves the old or the
// new file, never a mix. The temporary file is removed on failure.
std::expected<void, FileWriteError> WriteFileAtomic(const std::string& path, std::string_view data,
                                                    mode_t mode = 0600);

}  // namespace norvane
