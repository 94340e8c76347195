#pragma once
// The process logger: one line per call on standard error, prefixed with the local
// "2024/01/31 23:59:59 " time stamp. Texts are written verbatim; a newline is added
// only when the text does not already end in one.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace norvane {

void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Several lines written together, so lines of other threads never fall between them.
void LogLines(const std::vector<std::string>& texts);

// Standard-output prints (access log and a few diagnostic prints), unprefixed.
void PrintLine(std::string_view text);

// Collects every log line while alive (tests); lines still go to standard error too.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  bool Has(std::string_view fragment) const;
  size_t Count(std::string_view fragment) const;
  std::string Text() const;

 private:
  int id_;
};

}  // namespace norvane
