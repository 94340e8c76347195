#pragma once
// Self-update: fetch the published build for this platform, check it against the release
// key before anything on disk changes, swap it in (keeping the previous file as ".old") and
// restart. A release is three files beside each other under UPDATE_RELEASE_BASE_URL:
//   <name>                the executable
//   <name>.manifest       {"file": <name>, "version": ..., "sha256": <hex of the executable>}
//   <name>.manifest.sig   Ed25519 signature of the manifest bytes, Base64
// tools/sign-release.sh makes the last two. The public key (PEM) is read from the file named
// by UPDATE_PUBLIC_KEY_FILE, which must be readable by the owner only.
//
// Updates never go back: the manifest's version must be newer than the running one
// (semantic version order) unless the request allows a downgrade. Release addresses are
// https:// (plain http:// only to this machine). The swap keeps an executable in place at
// every instant, and leaves a marker that the next start uses to roll back a release that
// never starts successfully (update_guard.h).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/http_client.h"
#include "core/time.h"

namespace norvane {

// "norvane-gateway-<os>-<arch>", with ".exe" only on Windows.
std::string ReleaseFileName();

// Verifies an Ed25519 signature with a PEM public key.
Result<void> VerifyEd25519(const std::string& public_key_pem, std::string_view message, std::string_view signature);

// Semantic version order of `a` and `b` (MAJOR.MINOR.PATCH[-pre][+build], an optional
// leading "v"): negative, 0 or positive; nullopt when either does not parse.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// The running build's version.
std::string RunningVersion();

// Marker beside the executable after a swap, until the new release has run for a while.
std::string UpdateMarkerPath(const std::string& executable_path);

struct SelfUpdateOptions {
  std::string release_base_url;  // no default: unset refuses updates
  std::string public_key_file;
  std::string executable_path;   // empty: the running executable, links resolved
  std::string current_version;   // empty: RunningVersion()
  size_t max_bytes = 256u << 20;
  Duration connect_timeout = std::chrono::seconds(15);
  Duration low_speed_window = std::chrono::seconds(60);  // slower than 1 KiB/s for this long fails
};

// Why an update could not start; the endpoint answers 409 for kBusy and 500 otherwise.
enum class UpdateRefusal { kNone, kNotConfigured, kBusy };

class SelfUpdater {
 public:
  // `options` empty fields are taken from the settings at each request.
  explicit SelfUpdater(SelfUpdateOptions options = {});

  // Claims the one update slot after checking that the release address and the key are set
  // and the key is readable. On success the caller must later call Run (which frees the slot).
  Result<void> Begin(UpdateRefusal& refusal);

  // Downloads, verifies and swaps; frees the slot. Leaves the running file untouched on any
  // failure before the swap, and restores it when the swap itself fails.
  // `allow_downgrade` installs a release that is not newer than the running one.
  Result<void> Run(const std::string& transaction_id, bool allow_downgrade = false);

  bool Running() const { return running_.load(); }

 private:
  SelfUpdateOptions Effective() const;
  Result<void> Perform(const SelfUpdateOptions& o, const std::string& transaction_id, bool allow_downgrade);

  SelfUpdateOptions options_;
  std::atomic<bool> running_{false};
};

// After a successful swap the process restarts once: under systemd it exits and the unit's
// Restart=always starts the new file; otherwise the shutdown path execs the new file.
void RequestRestartAfterUpdate(const std::string& executable_path);
// The executable to exec at the end of shutdown; empty when no restart is pending or
// systemd restarts the service.
std::string PendingReexecPath();
bool RunningUnderSystemd();

// Holds an exclusive lock on a file in `dir` for the life of the process, so two gateways
// never run from one directory. The descriptor is closed on exec, so a re-exec takes it anew.
Result<void> AcquireInstanceLock(const std::string& dir);

}  // namespace norvane
