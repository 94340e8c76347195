#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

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

std::mutex& output_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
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
  {
    std::lock_guard lock(output_mutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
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
  {
    std::lock_guard lock(output_mutex());
    std::fwrite(block.data(), 1, block.size(), stderr);
  }
  auto& c = captures();
  std::lock_guard lock(c.mu);
  for (auto& [id, lines] : c.lines)
    for (const auto& text : texts) lines.emplace_back(text);
}

void PrintLine(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(output_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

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
