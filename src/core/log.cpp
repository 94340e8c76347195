#include "core/log.h"
#include "core/log_flush.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace norvane {
namespace {

struct Captures {
  std::mutex mu;
  int next_id = 0;
  std::map<int, std::vector<std::string>> lines;
};

Captures& captures() {
  static Captures* c = new Captures;  // outlives static destruction of other objects
  return *c;
}

// Lines are handed to a writer thread that writes what has gathered in one call per
// stream, a moment after the first line of a batch. Under load (an access-log line per
// request, a delivery line per publication) that turns thousands of small writes, each
// under one lock shared by every logging thread, into a few hundred. Nothing is dropped:
// a backlog past kMaxPending is written by the logging thread itself (the old
// back-pressure), and FlushLog (also run at exit) writes out whatever is pending.
class Writer {
 public:
  void Append(std::string_view text, bool to_stdout) {
    bool wake = false, overfull = false;
    {
      std::lock_guard lock(mu_);
      std::string& buf = to_stdout ? out_ : err_;
      wake = out_.empty() && err_.empty();
      buf.append(text);
      overfull = out_.size() + err_.size() > kMaxPending;
      if (!started_) {
        started_ = true;
        try {
          std::thread([this] { Run(); }).detach();
          std::atexit([] { FlushLog(); });
        } catch (const std::system_error&) {
          threadless_ = true;  // no thread to be had: every line is written at once
        }
      }
      overfull = overfull || threadless_;
    }
    if (overfull) Flush();
    else if (wake) cv_.notify_one();
  }

  // Writes everything pending, in order with the writer thread's own writes.
  void Flush() {
    std::lock_guard write(write_mu_);
    std::string out, err;
    {
      std::lock_guard lock(mu_);
      out.swap(out_);
      err.swap(err_);
    }
    WriteAll(out, stdout);
    WriteAll(err, stderr);
  }

 private:
  static constexpr size_t kMaxPending = 1u << 20;
  static constexpr auto kLinger = std::chrono::milliseconds(2);

  static void WriteAll(const std::string& data, FILE* stream) {
    if (data.empty()) return;
    std::fwrite(data.data(), 1, data.size(), stream);
    std::fflush(stream);
  }

  void Run() {
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !out_.empty() || !err_.empty(); });
      }
      // Let the rest of a burst join this write.
      std::this_thread::sleep_for(kLinger);
      Flush();
    }
  }

  std::mutex mu_;        // the pending text
  std::mutex write_mu_;  // one writer at a time, so lines keep their order
  std::condition_variable cv_;
  std::string out_, err_;
  bool started_ = false;
  bool threadless_ = false;
};

Writer* current_writer = nullptr;

Writer* NewWriter() {
  // A forked child has no writer thread and must not write its parent's pending lines
  // again: it starts afresh (the old one is left behind, its locks possibly held).
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { current_writer = new Writer; });
    return true;
  }();
  (void)registered;
  return new Writer;  // outlives static destruction; its thread never ends
}

Writer& writer() {
  static Writer* first = current_writer = NewWriter();
  (void)first;
  return *current_writer;
}

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line = Stamp();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writer().Append(line, /*to_stdout=*/false);
  auto& c = captures();
  std::lock_guard lock(c.mu);
  for (auto& [id, lines] : c.lines) lines.emplace_back(text);
}

void LogLines(const std::vector<std::string>& texts) {
  std::string block;
  for (const auto& text : texts) {
    block += Stamp();
    block += text;
    if (block.back() != '\n') block.push_back('\n');
  }
  writer().Append(block, /*to_stdout=*/false);
  auto& c = captures();
  std::lock_guard lock(c.mu);
  for (auto& [id, lines] : c.lines)
    for (const auto& text : texts) lines.emplace_back(text);
}

void PrintLine(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writer().Append(line, /*to_stdout=*/true);
}

void FlushLog() { writer().Flush(); }

LogCapture::LogCapture() {
  auto& c = captures();
  std::lock_guard lock(c.mu);
  id_ = c.next_id++;
  c.lines[id_];
}

LogCapture::~LogCapture() {
  auto& c = captures();
  std::lock_guard lock(c.mu);
  c.lines.erase(id_);
}

std::vector<std::string> LogCapture::Lines() const {
  auto& c = captures();
  std::lock_guard lock(c.mu);
  return c.lines[id_];
}

bool LogCapture::Has(std::string_view fragment) const { return Count(fragment) > 0; }

size_t LogCapture::Count(std::string_view fragment) const {
  auto lines = Lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

std::string LogCapture::Text() const {
  std::string out;
  for (auto& l : Lines()) {
    out += l;
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace norvane
