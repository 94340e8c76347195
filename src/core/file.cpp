/*
 * Reads whole files and replaces files through a temporary sibling, reporting OS failures as Error
 * texts built by OsErrorText. ReadWholeFile is ReadWholeFileIfPresent with absence turned back
 * into an open error; WriteFileAtomic writes, syncs, closes and renames <path>.tmp, reporting
 * which step failed.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace norvane {

std::string OsErrorText(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  // strerror(ENOENT) gives "No such file or directory", which becomes "no such file or directory";
  // only the first character changes.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fmt::format("{} {}: {}", op, path, text);
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

Result<std::optional<std::string>> ReadWholeFileIfPresent(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // ENOENT, which also covers a missing parent directory, counts as absence; every other open
    // error fails.
    if (errno == ENOENT) return std::nullopt;
    return Fail(OsErrorText("open", path, errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried; only n == 0 ends the loop as end of file.
      if (errno == EINTR) continue;
      return Fail(OsErrorText("read", path, errno));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto text = ReadWholeFileIfPresent(path);
  if (!text) return Fail(text.error());
  if (!*text) return Fail(OsErrorText("open", path, ENOENT));
  return std::move(**text);
}

std::expected<void, FileWriteError> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  auto fail = [&](FileWriteStep step, std::string text) {
    ::unlink(tmp.c_str());
    return std::unexpected(FileWriteError{step, Error(std::move(text))});
  };
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  // Nothing of ours to remove when the open failed (it may be a directory in the way).
  if (!fd) return std::unexpected(FileWriteError{FileWriteStep::kOpen, Error(OsErrorText("open", tmp, errno))});
  ::fchmod(fd.get(), mode);  // a stale temporary file may carry wider permissions
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Closes the descriptor before fail unlinks the temporary file; errno is saved first because
      // close may overwrite it.
      fd.Reset();
      return fail(FileWriteStep::kWrite, OsErrorText("write", tmp, err));
    }
    // write may accept fewer bytes than asked; the loop resumes at off until every byte is
    // written.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    fd.Reset();
    return fail(FileWriteStep::kSync, OsErrorText("sync", tmp, err));
  }
  // A close failure stops before rename, so the target is never replaced by a file whose close
  // reported an error.
  if (fd.Close() != 0) return fail(FileWriteStep::kClose, OsErrorText("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(FileWriteStep::kRename, OsErrorText("rename", tmp + " " + path, errno));
  return {};
}

}  // namespace norvane
