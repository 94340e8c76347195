#pragma once
// Rolls back a release that does not start successfully after a self-update. The update
// leaves "<executable>.update-pending" beside the new file. The first start of the new
// release marks it as started and, once the gateway has run for kUpdateProbation, removes
// it. A start that finds it already marked (the previous start never got that far: a crash
// or an exit at once) puts "<executable>.old" back in place with one rename and runs it.

#include <string>

#include "core/time.h"

namespace norvane {

inline constexpr Duration kUpdateProbation = std::chrono::seconds(60);

enum class UpdatedStart {
  kNormal,      // no update pending
  kProbation,   // first start of a new release: confirm it later with ConfirmUpdatedStart
  kRolledBack,  // the previous build is back in place: run it
};

// Looks at the marker beside `executable_path` and acts on it (logs what it does).
UpdatedStart CheckUpdatedStart(const std::string& executable_path);

// Removes the marker: the new release started successfully.
void ConfirmUpdatedStart(const std::string& executable_path);

// For the process entry: the checks above on the running executable. Execs the restored
// build after a roll-back; during probation, confirms after `probation` on the shared
// executor.
void GuardUpdatedStart(Duration probation = kUpdateProbation);

}  // namespace norvane
