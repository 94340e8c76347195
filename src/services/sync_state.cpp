#include "services/sync_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/json.h"

namespace norvane {
namespace {

std::mutex& SyncStateMutex() {
  static std::mutex m;
  return m;
}

std::string OsError(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Owner-only: the file lists which persons are enrolled where.
constexpr mode_t kFileMode = 0600;

Result<void> WriteAll(int fd, const std::string& text, const std::string& path) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<SyncState> LoadSyncState() {
  std::lock_guard lock(SyncStateMutex());
  int fd = ::open(kSyncStateFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return SyncState{};
    return Fail(Wrap("failed to read sync state file", Error(OsError("open", kSyncStateFile, errno))));
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Wrap("failed to read sync state file", Error(OsError("read", kSyncStateFile, err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto parsed = Unmarshal<std::map<std::string, std::vector<std::string>>>(text);
  if (!parsed) return Fail(Wrap("failed to unmarshal sync state", parsed.error()));
  SyncState state;
  for (auto& [device, ids] : *parsed) state[device].insert(ids.begin(), ids.end());
  return state;
}

Result<void> SaveSyncState(const SyncState& state) {
  std::lock_guard lock(SyncStateMutex());
  std::string text;
  try {
    OrderedJson obj = OrderedJson::object();
    for (auto& [device, ids] : state) obj[device] = std::vector<std::string>(ids.begin(), ids.end());
    text = DumpJson(obj, 2);
  } catch (const std::exception& e) {
    return Fail(Wrap("failed to marshal sync state", Error(e.what())));
  }
  const std::string tmp = std::string(kSyncStateFile) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(Wrap("failed to write temp sync state file", Error(OsError("open", tmp, errno))));
  ::fchmod(fd, kFileMode);
  auto written = WriteAll(fd, text, tmp);
  if (written && ::fsync(fd) != 0) written = Fail(OsError("sync", tmp, errno));
  if (::close(fd) != 0 && written) written = Fail(OsError("close", tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail(Wrap("failed to write temp sync state file", written.error()));
  }
  if (::rename(tmp.c_str(), kSyncStateFile) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap("failed to rename sync state file",
                     Error(fmt::format("rename {} {}: {}", tmp, kSyncStateFile, std::strerror(err)))));
  }
  return {};
}

}  // namespace norvane
