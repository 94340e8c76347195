#pragma once
// Request capture console: any request under /api/debug/inspect or /api/debug/print is
// printed on standard output and kept (the newest `max_items`) for the management page.
// Stored bodies are capped (the original length is kept beside them) and made valid UTF-8,
// and Authorization and Cookie values are masked, so the list always serialises, stays
// small, and shows no credentials.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <shared_mutex>
#include <string>

#include "core/json.h"
#include "web/http_types.h"

namespace norvane::web {

struct DebugLogItem {
  int64_t id = 0;
  std::string timestamp;  // hh:mm:ss local
  std::string method, path, clientIp;
  std::map<std::string, std::string> headers, query;
  std::string body;           // at most the store cap, valid UTF-8
  int64_t bodyLength = 0;     // length as received
  bool bodyTruncated = false;
  static auto JsonFields() {
    using T = DebugLogItem;
    return std::make_tuple(Key("id", &T::id), Key("timestamp", &T::timestamp), Key("method", &T::method),
                           Key("path", &T::path), Key("clientIp", &T::clientIp), Key("headers", &T::headers),
                           Key("query", &T::query), Key("body", &T::body), Key("bodyLength", &T::bodyLength),
                           Key("bodyTruncated", &T::bodyTruncated));
  }
};

class DebugHandler {
 public:
  explicit DebugHandler(size_t max_items = 50, size_t max_stored_body = 256 * 1024);

  WebResponse ConsolePrint(const WebRequest& request);
  WebResponse GetDebugLogs(const WebRequest& request) const;
  WebResponse ClearDebugLogs(const WebRequest& request);

 private:
  mutable std::shared_mutex mu_;
  std::deque<DebugLogItem> logs_;  // newest first
  size_t max_len_;
  size_t max_body_;
  int64_t next_id_ = 0;
};

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view bytes);

}  // namespace norvane::web
