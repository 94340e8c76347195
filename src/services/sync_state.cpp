/*
 * Loads and saves the device→persons map as a JSON object of id arrays. Both directions take the
 * same process-wide mutex, so a load in this process never reads while a save of it is in
 * progress.
 */
#include "services/sync_state.h"

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "core/file.h"
#include "core/json.h"

namespace norvane {
namespace {

std::mutex& SyncStateMutex() {
  static std::mutex m;
  return m;
}

// Owner-only: the file lists which persons are enrolled where.
constexpr mode_t kFileMode = 0600;

}  // namespace

Result<SyncState> LoadSyncState() {
  std::lock_guard lock(SyncStateMutex());
  auto text = ReadWholeFileIfPresent(kSyncStateFile);
  if (!text) return Fail(Wrap("failed to read sync state file", text.error()));
  // The read returned no error and no text: the file is absent, which counts as an empty state.
  if (!*text) return SyncState{};
  auto parsed = Unmarshal<std::map<std::string, std::vector<std::string>>>(**text);
  if (!parsed) return Fail(Wrap("failed to unmarshal sync state", parsed.error()));
  SyncState state;
  // Duplicate person ids in an array collapse in the set. A device with an empty array still gets
  // an entry.
  for (auto& [device, ids] : *parsed) state[device].insert(ids.begin(), ids.end());
  return state;
}

Result<void> SaveSyncState(const SyncState& state) {
  std::lock_guard lock(SyncStateMutex());
  std::string text;
  try {
    OrderedJson obj = OrderedJson::object();
    // Map keys and set members come out sorted, so equal states always produce the same file text.
    for (auto& [device, ids] : state) obj[device] = std::vector<std::string>(ids.begin(), ids.end());
    text = DumpJson(obj, 2);
  } catch (const std::exception& e) {
    return Fail(Wrap("failed to marshal sync state", Error(e.what())));
  }
  auto written = WriteFileAtomic(kSyncStateFile, text, kFileMode);
  if (!written) {
    // The error names which step failed: the rename, or writing the temporary file.
    bool renaming = written.error().step == FileWriteStep::kRename;
    return Fail(Wrap(renaming ? "failed to rename sync state file" : "failed to write temp sync state file",
                     written.error().error));
  }
  return {};
}

}  // namespace norvane
