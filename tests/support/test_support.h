#pragma once
// Shared test helpers: temporary directories, free loopback ports, child processes.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace norvane::testing {

// A fresh directory, removed with its content when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
};

// Changes the working directory while alive.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string previous_;
};

// Sets (or, with nullptr, unsets) an environment variable while alive.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// True once something accepts TCP connections on 127.0.0.1:port, within `timeout`.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A child process with its standard output and error sent to files.
class ChildProcess {
 public:
  // argv[0] is the program (looked up on PATH). `env` adds to / overrides the environment;
  // a value of "\x01unset" removes the variable.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
               std::string working_dir = {});
  ~ChildProcess();  // SIGKILLs a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits for the exit; returns the exit status, 128+signal, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard error contains `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string out_path_, err_path_;
};

// Path of a program built by this tree (for example "norvane-gateway", "devsim").
std::string BuiltProgram(const std::string& name);

}  // namespace norvane::testing
