/*
 * Filesystem and process helpers for tests, plus a gtest listener that fails the run when a test
 * password leaks. TempDir, ScopedChdir and ScopedEnv undo their change in the destructor without
 * throwing. ChildProcess forks a program with its output sent to files that Stdout and Stderr
 * reread on each call. WaitUntil underlies WaitForPort and ChildProcess::Wait. ReportSecretLeak,
 * the child destructor and the listener share the leak state under g_leak_mu.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "support/secret_watch.h"

namespace norvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place, which is why tmpl.data() is passed and the
  // string then kept.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Every filesystem call uses the error_code overload, so nothing throws out of the destructor.
  std::error_code ec;
  // A test may leave read-only folders behind; open them up before removing.
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream(File(name), std::ios::binary) << content;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

ScopedChdir::ScopedChdir(const std::string& dir) : previous_(std::filesystem::current_path().string()) {
  // Throws when `dir` cannot be entered; the old directory was captured first so the destructor
  // can go back to it.
  std::filesystem::current_path(dir);
}
ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name.c_str())) {
    had_ = true;
    old_ = v;
  }
  // A null value removes the variable for the scope; the destructor restores the earlier value, or
  // removes it again if there was none.
  if (value) setenv(name.c_str(), value, 1);
  else unsetenv(name.c_str());
}
ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 lets the kernel choose, and the socket is closed before returning so the caller can
  // bind that port itself.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [port] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
      },
      timeout);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before the deadline, so it runs at least once even with a zero
  // timeout, and once more after the last sleep.
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           std::string working_dir) {
  static int counter = 0;
  std::string base = (std::filesystem::temp_directory_path() /
                      ("norvane-child-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                         .string();
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  pid_ = fork();
  if (pid_ == 0) {
    // Child: unblock signals the test process may have blocked.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    setpgid(0, 0);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Output and errors go to the files and input comes from /dev/null, so the child never waits
    // on a terminal.
    dup2(out, 1);
    dup2(err, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    for (auto& [k, v] : env) {
      // A value equal to this marker removes the variable instead of setting it.
      if (v == "\x01unset") unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    // Exit codes 126 for a failed chdir and 127 for a failed exec follow the shell's convention;
    // _exit leaves the stdio buffers copied by fork unflushed.
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // A child still running is killed outright before its output files are scanned and removed.
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::milliseconds(5000));
  }
  if (!out_path_.empty() && (Stdout().find(kSecretMarker) != std::string::npos ||
                             Stderr().find(kSecretMarker) != std::string::npos))
    ReportSecretLeak("the output of a program the test ran");
  std::remove(out_path_.c_str());
  std::remove(err_path_.c_str());
}

bool ChildProcess::Running() {
  if (exited_) return false;
  int st = 0;
  // WNOHANG keeps this from blocking; once the child is reaped, exited_ stops any further waitpid
  // on that pid.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    // A normal exit gives its code and a signal gives 128 plus its number, so SIGTERM (15) becomes
    // 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void ChildProcess::Signal(int sig) {
  // No signal goes out after exit, since a reaped pid may already belong to another process.
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (WaitUntil([this] { return !Running(); }, timeout)) return status_;
  return -1;
}

static std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ChildProcess::Stdout() const { return ReadFile(out_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_path_); }

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

std::string BuiltProgram(const std::string& name) { return std::string(NORVANE_BUILD_DIR) + "/" + name; }


// ---- Secret watch ----

namespace {

std::mutex g_leak_mu;
std::vector<std::string> g_leaks;
bool g_any_leak = false;

class SecretWatch : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { capture_ = std::make_unique<LogCapture>(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (capture_ && capture_->Has(kSecretMarker)) ReportSecretLeak("the test's log");
    capture_.reset();
    std::lock_guard lock(g_leak_mu);
    for (const auto& where : g_leaks)
      std::fprintf(stderr, "[SECRET-WATCH] %s.%s: a configured test password (%s...) appears in %s\n",
                   info.test_suite_name(), info.name(), kSecretMarker, where.c_str());
    // g_leaks is cleared after each test, while g_any_leak stays set until the program ends.
    g_leaks.clear();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::lock_guard lock(g_leak_mu);
    if (g_any_leak) {
      std::fflush(stdout);
      std::fflush(stderr);
      // _Exit does no stdio flushing, hence the explicit flushes; exit code 1 fails the run even
      // when every test passed.
      std::_Exit(1);
    }
  }

 private:
  std::unique_ptr<LogCapture> capture_;
};

// Runs during static initialisation, before main, and gtest takes ownership of the appended
// listener.
const bool g_watch_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SecretWatch);
  return true;
}();

}  // namespace

void ReportSecretLeak(const std::string& where) {
  std::lock_guard lock(g_leak_mu);
  g_leaks.push_back(where);
  g_any_leak = true;
}

}  // namespace norvane::testing
