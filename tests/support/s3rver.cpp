/*
 * Starts a local S3 server: it installs the npm package once if absent, then launches node on a
 * free loopback port with a temporary data directory, retrying on a new port up to three times.
 */
#include "support/s3rver.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace norvane::testing {

namespace {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::unique_ptr<S3rver> S3rver::Start(const std::string& bucket, std::string& error) {
  const std::string prefix = std::string(NORVANE_BUILD_DIR) + "/npm";
  const std::string cli = prefix + "/node_modules/@20minutes/s3rver/lib/cli.js";
  if (!FileExists(cli)) {
    std::string cmd = std::string("'") + NORVANE_SOURCE_DIR + "/scripts/install-npm-deps.sh' '" + prefix + "' >&2";
    // A failing script or a still-missing file leaves a reason in `error` and returns no server.
    if (std::system(cmd.c_str()) != 0 || !FileExists(cli)) {
      error = "cannot install @20minutes/s3rver with npm";
      return nullptr;
    }
  }
  std::unique_ptr<S3rver> s(new S3rver());
  s->bucket_ = bucket;
  s->data_ = std::make_unique<TempDir>();
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = FreePort();
    // node -e requires the module named by the first argument after `--` and hands it the rest; a
    // rejected parse prints the error and exits 1.
    s->process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "node", "-e",
        "require(process.argv[1]).parseAsync(['node','s3rver',...process.argv.slice(2)])"
        ".catch(e=>{console.error(e);process.exit(1)})",
        "--", cli, "-d", s->data_->path(), "-a", "127.0.0.1", "-p", std::to_string(s->port_), "--silent",
        "--configure-bucket", bucket});
    if (WaitForPort(s->port_, std::chrono::seconds(15))) return s;
    // Resetting kills a server that never listened before the next port is tried.
    s->process_.reset();
  }
  error = "s3rver did not start listening";
  return nullptr;
}

S3rver::~S3rver() {
  if (process_ && process_->Running()) {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(5));
  }
}

std::string S3rver::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace norvane::testing
