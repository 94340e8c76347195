/*
 * Runs a throwaway Apache httpd for a digest client test. Start writes an htdigest file and a
 * config into the TempDir, makes the tree readable, launches apache2 and reads the daemon's pid
 * from its pid file, and the destructor later signals that pid. Start's permission pass only
 * covers files that AddFile created before it. port_ stays 0 and pid_ stays -1 until Start gets
 * that far.
 */
#include "support/apache_digest.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.h"

namespace norvane::testing {

namespace {

// Module directory used both by Available and in every LoadModule line of the config.
constexpr const char* kModules = "/usr/lib/apache2/modules";

bool IsFile(const std::string& path) { return std::filesystem::is_regular_file(path); }

}  // namespace

ApacheDigest::ApacheDigest(std::string realm, std::string username, std::string password)
    : realm_(std::move(realm)), username_(std::move(username)), password_(std::move(password)) {}

ApacheDigest::~ApacheDigest() {
  // pid_ is still -1 when Start never reached the pid file, so there is no server to stop.
  if (pid_ <= 0) return;
  // SIGTERM goes to the parent process named in httpd.pid, which then stops its workers.
  kill(pid_, SIGTERM);
  // The parent removes its pid file once its children are gone (it is not our child, so
  // it may linger as a zombie where nobody reaps it).
  WaitUntil([&] { return !dir_.Exists("httpd.pid") || kill(pid_, 0) != 0; }, std::chrono::seconds(10));
}

bool ApacheDigest::Available() {
  // Only the server binary and the digest module are checked; the other modules loaded in Start
  // are assumed present.
  return IsFile("/usr/sbin/apache2") && IsFile(std::string(kModules) + "/mod_auth_digest.so");
}

void ApacheDigest::AddFile(const std::string& url_path, const std::string& content) {
  // The leading '/' of url_path is dropped so the file lands under htdocs: "/a/b.txt" becomes
  // <dir>/htdocs/a/b.txt. url_path must not be empty, or substr throws.
  std::filesystem::path file = std::filesystem::path(dir_.path()) / "htdocs" / url_path.substr(1);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

std::string ApacheDigest::BaseAddress() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Empty until the server has written an error log.
std::string ApacheDigest::Log() const { return dir_.Exists("error.log") ? dir_.Read("error.log") : std::string(); }

bool ApacheDigest::Start() {
  const std::string& d = dir_.path();
  std::filesystem::create_directories(d + "/htdocs");
  // htdigest format: user:realm:md5(user:realm:password)
  dir_.Write("htdigest",
             fmt::format("{}:{}:{}\n", username_, realm_, Md5Hex(username_ + ":" + realm_ + ":" + password_)));
  // The port is chosen before the config is built, so Listen and BaseAddress name the same port.
  port_ = FreePort();
  std::string config = fmt::format(R"(ServerRoot "{dir}"
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile "{dir}/httpd.pid"
DefaultRuntimeDir "{dir}"
ErrorLog "{dir}/error.log"
LogLevel info
User www-data
Group www-data
LoadModule mpm_event_module {mods}/mod_mpm_event.so
LoadModule authn_core_module {mods}/mod_authn_core.so
LoadModule authn_file_module {mods}/mod_authn_file.so
LoadModule authz_core_module {mods}/mod_authz_core.so
LoadModule authz_user_module {mods}/mod_authz_user.so
LoadModule auth_digest_module {mods}/mod_auth_digest.so
StartServers 1
ServerLimit 1
ThreadsPerChild 4
MaxRequestWorkers 4
DocumentRoot "{dir}/htdocs"
<Directory "{dir}/htdocs">
  AuthType Digest
  AuthName "{realm}"
  AuthDigestProvider file
  AuthUserFile "{dir}/htdigest"
  AuthDigestQop auth
  Require valid-user
</Directory>
)",
                                   fmt::arg("dir", d), fmt::arg("port", port_), fmt::arg("mods", kModules),
                                   fmt::arg("realm", realm_));
  dir_.Write("httpd.conf", config);
  // The workers drop root to www-data: let them read the tree.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(d))
    chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  // The recursive iterator does not visit the root itself, so the root gets its mode separately.
  chmod(d.c_str(), 0755);

  // With -k start the launcher exits once the daemon is running, so its exit status only tells
  // whether startup was accepted. The daemon's pid must then come from the pid file.
  ChildProcess start({"apache2", "-f", d + "/httpd.conf", "-k", "start"});
  if (start.Wait(std::chrono::seconds(20)) != 0) return false;
  if (!WaitUntil([&] { return dir_.Exists("httpd.pid") && !dir_.Read("httpd.pid").empty(); },
                 std::chrono::seconds(10)))
    return false;
  // stol parses the leading digits and stops at the trailing newline.
  pid_ = static_cast<pid_t>(std::stol(dir_.Read("httpd.pid")));
  // The server only counts as up once its port accepts connections.
  return WaitForPort(port_, std::chrono::seconds(10));
}

}  // namespace norvane::testing
