/*
 * Drives the self-update roll-back with a JSON marker beside the executable. CheckUpdatedStart
 * reads it: without "startedAt" it stamps the start and returns kProbation; with it, it removes
 * the marker and renames "<exe>.old" over the executable. ConfirmUpdatedStart removes the marker
 * once probation has passed. GuardUpdatedStart resolves the running executable and schedules the
 * confirmation, or execs the restored build.
 */
#include "services/update_guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/executor.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_flush.h"
#include "core/time.h"
#include "services/self_update.h"

namespace norvane {

namespace {

// nullopt only when the file cannot be opened. Unparsable or non-object content becomes an empty
// object, which has no "startedAt", so it is handled as a first start.
std::optional<OrderedJson> ReadMarker(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto j = ParseJson(ss.str());
  if (!j || !j->is_object()) return OrderedJson::object();  // damaged: treat as freshly installed
  return OrderedJson(*j);
}

// Empty when the key is missing or not a string.
std::string Text(const OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes a temporary file and renames it over the marker, so a reader finds either the old or the
// new content.
bool WriteMarker(const std::string& path, const OrderedJson& j) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << DumpJson(j);
    out.flush();
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

UpdatedStart CheckUpdatedStart(const std::string& exe) {
  const std::string marker_path = UpdateMarkerPath(exe);
  auto marker = ReadMarker(marker_path);
  if (!marker) return UpdatedStart::kNormal;
  const std::string version = Text(*marker, "version");
  const std::string previous = Text(*marker, "previousVersion");
  auto started = marker->find("startedAt");
  // A first start is recorded before probation begins. If the stamp cannot be written, no
  // confirmation is scheduled and the marker stays unstamped, so the next start is again treated
  // as a first start.
  if (started == marker->end()) {
    (*marker)["startedAt"] = Time::Now().ToRFC3339();
    if (!WriteMarker(marker_path, *marker)) {
      Logf("[UPDATE] Warning: cannot mark the first start of version {} in {}: {}", version, marker_path,
           std::strerror(errno));
      return UpdatedStart::kNormal;
    }
    Logf("[UPDATE] First start of version {} after an update; it is kept once it has run for {}", version,
         FormatDuration(kUpdateProbation));
    return UpdatedStart::kProbation;
  }
  // The marker is removed before rolling back, so a roll-back that fails is not retried on every
  // later start.
  const std::string backup = exe + ".old";
  std::remove(marker_path.c_str());
  if (::access(backup.c_str(), X_OK) != 0) {
    Logf("[UPDATE] Version {} did not start successfully after the update, and there is no previous build at {} to "
         "roll back to",
         version, backup);
    return UpdatedStart::kNormal;
  }
  // One rename: the executable's name never goes missing.
  if (std::rename(backup.c_str(), exe.c_str()) != 0) {
    Logf("[UPDATE] Version {} did not start successfully after the update; rolling back to {} failed: {}", version,
         backup, std::strerror(errno));
    return UpdatedStart::kNormal;
  }
  Logf("[UPDATE] Version {} did not start successfully within {} after the update; rolled back to the previous "
       "build{}",
       version, FormatDuration(kUpdateProbation), previous.empty() ? std::string() : " (version " + previous + ")");
  return UpdatedStart::kRolledBack;
}

void ConfirmUpdatedStart(const std::string& exe) {
  const std::string marker_path = UpdateMarkerPath(exe);
  auto marker = ReadMarker(marker_path);
  if (!marker) return;
  std::remove(marker_path.c_str());
  Logf("[UPDATE] Version {} started successfully; the update is kept", Text(*marker, "version"));
}

void GuardUpdatedStart(Duration probation) {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return;
  const std::string path = exe.string();
  switch (CheckUpdatedStart(path)) {
    case UpdatedStart::kNormal:
      return;
    case UpdatedStart::kProbation:
      // The path is captured by value because the task runs after this function has returned.
      SharedExecutor().PostAfter(probation, [path] { ConfirmUpdatedStart(path); });
      return;
    case UpdatedStart::kRolledBack: {
      // Flushes the log first because execv replaces the process image and buffered log lines
      // would be lost.
      FlushLog();
      std::string self = path;
      // The restored build gets only its own path as argv; the original arguments are not passed.
      // execv returns only on failure.
      char* const argv[] = {self.data(), nullptr};
      ::execv(self.c_str(), argv);
      Logf("[UPDATE] Could not start the restored build {}: {}", path, std::strerror(errno));
      return;
    }
  }
}

}  // namespace norvane
