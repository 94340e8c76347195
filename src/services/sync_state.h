#pragma once
// sync_state.json: which persons the last sync run assigned to which device. It is the only
// memory of earlier runs, so deletions are computed from it, never from what devices hold.

#include <map>
#include <set>
#include <string>

#include "core/error.h"

namespace norvane {

// device id -> ids of the persons assigned to it
using SyncState = std::map<std::string, std::set<std::string>>;

inline constexpr const char* kSyncStateFile = "sync_state.json";

// A missing file is an empty state.
Result<SyncState> LoadSyncState();
// Atomic replace (temporary file, flush, rename): a crash leaves the old or the new file.
Result<void> SaveSyncState(const SyncState& state);

}  // namespace norvane
