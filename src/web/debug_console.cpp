/*
 * Captures requests for the debug console. ConsolePrint copies method, path, headers, query,
 * client address and a capped body into a DebugLogItem, prints a framed summary on standard
 * output, then pushes the item onto the front of a deque trimmed to max_len_. GetDebugLogs reads
 * the deque under a shared lock and ClearDebugLogs empties it under an exclusive one. Text is
 * passed through ValidUtf8 so every stored field serialises.
 */
#include "web/debug_console.h"

#include <mutex>

#include "core/log.h"
#include "core/time.h"

namespace norvane::web {

namespace {

bool Masked(std::string_view header) {
  return WebRequest::EqualFold(header, "Authorization") || WebRequest::EqualFold(header, "Cookie");
}

// "Bearer abc" becomes "Bearer ****". A value with no space, a leading space, or a first word of
// 16 bytes or more becomes just "****".
std::string MaskValue(std::string_view value) {
  // Keep the scheme of an Authorization value ("Basic", "Bearer") so the format shows.
  auto sp = value.find(' ');
  if (sp != std::string_view::npos && sp > 0 && sp < 16) return std::string(value.substr(0, sp)) + " ****";
  return "****";
}

// Cuts at `max` bytes without splitting a UTF-8 sequence of valid text.
std::string_view CutBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out. While it is a continuation byte the cut moves back, at most
  // three steps. Example: "abc" followed by the three bytes of U+20AC, with max 5: s[5] and s[4]
  // are continuation bytes and s[3] is the lead, so "abc" is kept.
  size_t n = max;
  while (n > 0 && n > max - 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

// A failed sequence emits one U+FFFD and advances a single byte, so the bytes after it are read
// again as new starts. "\xC3(" gives U+FFFD then "(". Lone continuation bytes and leads of 0xF8
// and above leave len at 0 and are always replaced.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence cut short by the end of the input fails here instead of reading past it.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values past U+10FFFF are invalid too.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

DebugHandler::DebugHandler(size_t max_items, size_t max_stored_body) : max_len_(max_items), max_body_(max_stored_body) {}

WebResponse DebugHandler::ConsolePrint(const WebRequest& r) {
  DebugLogItem item;
  item.method = r.method;
  item.path = r.path;
  item.timestamp = Time::Now().Format("%H:%M:%S");
  // A repeated header or query key keeps its first value.
  for (const auto& [k, v] : r.headers)
    if (!item.headers.count(k)) item.headers[k] = Masked(k) ? MaskValue(v) : ValidUtf8(v);
  for (const auto& [k, v] : r.QueryPairs())
    if (!item.query.count(k)) item.query[ValidUtf8(k)] = ValidUtf8(v);
  std::string forwarded = r.Header("X-Forwarded-For");
  if (!forwarded.empty()) {
    auto comma = forwarded.find(',');
    std::string first = forwarded.substr(0, comma);
    auto b = first.find_first_not_of(" \t"), e = first.find_last_not_of(" \t");
    item.clientIp = b == std::string::npos ? "" : first.substr(b, e - b + 1);
  }
  if (item.clientIp.empty()) item.clientIp = r.Header("X-Real-IP");
  if (item.clientIp.empty()) item.clientIp = r.remote_ip;
  item.bodyLength = static_cast<int64_t>(r.body.size());
  item.bodyTruncated = r.body.size() > max_body_;
  item.body = ValidUtf8(CutBytes(r.body, max_body_));

  std::string text = "\n=========== [DEBUG 3RD-PARTY REQUEST CAPTURED] =============\n";
  text += fmt::format("Time: {} | Method: {} | Path: {} | Client IP: {}\n", Time::Now().Format("%Y-%m-%d %H:%M:%S"),
                      item.method, item.path, item.clientIp);
  if (!item.headers.empty()) {
    text += "--- Headers ---\n";
    for (const auto& [k, v] : item.headers) text += fmt::format("  {}: {}\n", k, v);
  }
  if (!item.query.empty()) {
    text += "--- Query Parameters ---\n";
    for (const auto& [k, v] : item.query) text += fmt::format("  {}: {}\n", k, v);
  }
  if (!r.body.empty()) {
    text += "--- Request Body ---\n";
    // The printed copy is cut at 1000 bytes, not at max_body_. A sequence split by that cut shows
    // as U+FFFD.
    if (r.body.size() > 1000) text += ValidUtf8(r.body.substr(0, 1000)) + "... [truncated]";
    else text += ValidUtf8(r.body);
    text += "\n";
  }
  text += std::string(60, '=');
  PrintLine(text);

  // The id is taken under the same lock as the push, so ids rise from back to front. With max_len_
  // 0 each item is dropped at once, but it still uses up an id.
  int64_t id;
  {
    std::unique_lock lock(mu_);
    id = ++next_id_;
    item.id = id;
    logs_.push_front(std::move(item));
    while (logs_.size() > max_len_) logs_.pop_back();
  }
  OrderedJson j = OrderedJson::object();
  j["message"] = "Debug request captured successfully";
  j["id"] = id;
  j["path"] = r.path;
  j["method"] = r.method;
  return WebResponse::Json(200, j);
}

WebResponse DebugHandler::GetDebugLogs(const WebRequest&) const {
  std::shared_lock lock(mu_);
  OrderedJson list = OrderedJson::array();
  for (const auto& it : logs_) list.push_back(ToJson(it));
  OrderedJson j = OrderedJson::object();
  j["error"] = false;
  j["data"] = std::move(list);
  return WebResponse::Json(200, j);
}

// next_id_ is not reset, so ids keep rising after a clear.
WebResponse DebugHandler::ClearDebugLogs(const WebRequest&) {
  {
    std::unique_lock lock(mu_);
    logs_.clear();
  }
  OrderedJson j = OrderedJson::object();
  j["error"] = false;
  j["message"] = "Debug logs cleared successfully";
  return WebResponse::Json(200, j);
}

}  // namespace norvane::web
