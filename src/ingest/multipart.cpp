/*
 * Splits a multipart body into parts while tolerating malformed framing. ReadMultipartRequest
 * parses the Content-Type with ParseMediaType, takes its boundary and calls ReadMultipart.
 * ReadMultipart picks whichever delimiter spelling occurs first. For each part it reads header
 * lines up to a blank line and fills name, filename and content type from them. It then takes the
 * body by Content-Length when that length ends just before blanks and a delimiter, and otherwise
 * by searching for the next delimiter line. Reader holds the chosen delimiter for both ways of
 * finding a body.
 */
#include "ingest/multipart.h"

#include "core/text.h"

namespace norvane {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Parameters after the first ';' of a header value. `strict` refuses a parameter without
// '=' (a Content-Type must be well formed; a Content-Disposition is taken as it comes).
bool ParseParams(std::string_view rest, std::map<std::string, std::string>& params, bool strict) {
  // Each pass consumes one parameter: it skips separators, reads the key up to '=' or ';', then
  // reads a quoted or bare value. For example, `charset=utf-8; boundary="x\"y"` yields
  // charset=utf-8 and boundary=x"y.
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (IsSpace(rest[i]) || rest[i] == ';')) ++i;
    if (i >= rest.size()) break;
    size_t key_start = i;
    while (i < rest.size() && rest[i] != '=' && rest[i] != ';') ++i;
    std::string key = ToLower(TrimView(rest.substr(key_start, i - key_start)));
    // A key with no '=' is skipped in lenient mode, and the loop resumes at the ';' that ended it.
    if (i >= rest.size() || rest[i] == ';') {
      if (strict) return false;
      continue;
    }
    ++i;  // '='
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    std::string value;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      bool closed = false;
      while (i < rest.size()) {
        char c = rest[i++];
        // A backslash takes the next character literally, so an escaped quote does not close the
        // string. A backslash as the very last character falls through and is kept as text.
        if (c == '\\' && i < rest.size()) {
          value += rest[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      // In lenient mode an unterminated quote keeps what was read, which then runs to the end of
      // rest.
      if (!closed && strict) return false;
    } else {
      size_t v_start = i;
      while (i < rest.size() && rest[i] != ';') ++i;
      value = std::string(TrimView(rest.substr(v_start, i - v_start)));
    }
    // The key is checked only after its value has been consumed, so `=x` still advances past x.
    if (key.empty()) {
      if (strict) return false;
      continue;
    }
    // emplace keeps the first occurrence of a repeated parameter name.
    params.emplace(std::move(key), std::move(value));
  }
  return true;
}

// body_ is a view, so the body must outlive the Reader. ReadMultipart copies the winning candidate
// into its own reader.
class Reader {
 public:
  Reader(std::string_view body, std::string delim) : body_(body), delim_(std::move(delim)) {}

  // The next delimiter line at or after `from`, at the start of a line.
  size_t FindDelimiter(size_t from) const {
    // A match counts only at the start of a line and only when followed by the end of the body,
    // '-' or whitespace. With delimiter `--ab`, the texts `x--ab` and `--abc` are passed over,
    // while a line `--ab\r` matches. This keeps boundary-like bytes inside image data from
    // splitting a part.
    while (from <= body_.size()) {
      size_t pos = body_.find(delim_, from);
      if (pos == std::string_view::npos) return pos;
      bool line_start = pos == 0 || body_[pos - 1] == '\n';
      size_t after = pos + delim_.size();
      bool ends = after >= body_.size() || body_[after] == '-' || IsSpace(body_[after]);
      if (line_start && ends) return pos;
      from = pos + 1;
    }
    return std::string_view::npos;
  }

  // True when only blank lines separate `pos` from a delimiter or the end of the body.
  bool AtBoundaryAfterBlanks(size_t pos, size_t& delimiter) const {
    while (pos < body_.size() && IsSpace(body_[pos])) ++pos;
    // Only whitespace is left, so the body ends here; npos reports that no delimiter follows,
    // which ends the part loop.
    if (pos >= body_.size()) {
      delimiter = std::string_view::npos;
      return true;
    }
    // compare stops at the end of body_, so a tail shorter than the delimiter simply does not
    // match.
    if (body_.compare(pos, delim_.size(), delim_) != 0) return false;
    delimiter = pos;
    return true;
  }

  std::string_view body_;
  std::string delim_;
};

// A line with no terminating '\n' is reported incomplete, which ReadMultipart treats as headers
// cut off. A trailing '\r' is stripped, so CRLF and LF bodies read alike.
void TakeLine(std::string_view body, size_t& pos, std::string_view& line, bool& complete) {
  size_t end = body.find('\n', pos);
  if (end == std::string_view::npos) {
    complete = false;
    line = body.substr(pos);
    pos = body.size();
    return;
  }
  complete = true;
  line = body.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = end + 1;
}

// Content-Disposition parameters are parsed leniently, so a malformed one costs only itself.
// filename is set only when present, which is exactly what IsFile tests.
void FillFromHeaders(MultipartPart& part) {
  if (auto it = part.headers.find("content-type"); it != part.headers.end()) part.content_type = it->second;
  auto it = part.headers.find("content-disposition");
  if (it == part.headers.end()) return;
  std::string_view value = it->second;
  size_t semi = value.find(';');
  if (semi == std::string_view::npos) return;
  std::map<std::string, std::string> params;
  ParseParams(value.substr(semi + 1), params, /*strict=*/false);
  if (auto p = params.find("name"); p != params.end()) part.name = p->second;
  if (auto p = params.find("filename"); p != params.end()) part.filename = p->second;
}

}  // namespace

// With no ';', substr(0, npos) takes the whole value as the type.
Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  mt.type = ToLower(TrimView(value.substr(0, semi)));
  if (mt.type.empty()) return Fail("mime: no media type");
  if (semi != std::string_view::npos && !ParseParams(value.substr(semi + 1), mt.params, /*strict=*/true))
    return Fail("mime: invalid media parameter");
  return mt;
}

Result<std::vector<MultipartPart>> ReadMultipart(std::string_view body, std::string_view boundary,
                                                 const MultipartLimits& limits) {
  // Surrounding quotes are stripped here as well, for callers that pass a raw parameter value.
  std::string b(TrimView(boundary));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  if (b.empty()) return Fail("multipart: boundary is empty");

  // The standard delimiter is "--" + boundary; some firmware declares the boundary with
  // its leading dashes already in it and writes it bare.
  std::vector<std::string> candidates{"--" + b};
  // With boundary `--x`, a body written with `--x` lines matches only the bare form. A body
  // written with `----x` lines matches only the standard form, because the bare form's hit inside
  // it is not at a line start. On equal positions the standard form wins.
  if (b.rfind("--", 0) == 0) candidates.push_back(b);
  // Placeholder only; the loop replaces it with the candidate whose delimiter comes first.
  Reader reader(body, "");
  size_t start = std::string_view::npos;
  for (const auto& c : candidates) {
    Reader r(body, c);
    size_t pos = r.FindDelimiter(0);
    if (pos < start) {
      start = pos;
      reader = r;
    }
  }
  if (start == std::string_view::npos) return Fail("multipart: no part delimiter found");

  std::vector<MultipartPart> parts;
  size_t pos = start;
  // Each pass starts at a delimiter line. The loop ends at the closing delimiter, at the last
  // part, at a part cut short, or after max_parts parts.
  while (pos != std::string_view::npos && parts.size() < limits.max_parts) {
    size_t p = pos + reader.delim_.size();
    if (body.compare(p, 2, "--") == 0) break;  // closing delimiter
    size_t eol = body.find('\n', p);
    // A delimiter on the body's last line, with no line break after it, has no part behind it.
    if (eol == std::string_view::npos) break;
    p = eol + 1;

    MultipartPart part;
    bool headers_done = false;
    std::string last_name;
    while (p < body.size()) {
      std::string_view line;
      bool complete = false;
      TakeLine(body, p, line, complete);
      if (!complete) break;
      if (line.empty()) {
        headers_done = true;
        break;
      }
      // An indented line continues the previous header (folding) and is appended after one space.
      if ((line.front() == ' ' || line.front() == '\t') && !last_name.empty()) {
        part.headers[last_name] += " " + std::string(TrimView(line));
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;  // not a header; ignore it
      last_name = ToLower(TrimView(line.substr(0, colon)));
      part.headers.emplace(last_name, std::string(TrimView(line.substr(colon + 1))));
    }
    if (!headers_done) break;  // cut inside the headers
    FillFromHeaders(part);

    size_t next = std::string_view::npos;
    bool taken = false;
    // Content-Length is used only when exactly n bytes are followed by nothing but whitespace and
    // then a delimiter or the end. For example, n = 5 on `hello\r\n--b` gives `hello`. A wrong
    // length falls back to the delimiter search below.
    if (auto it = part.headers.find("content-length"); it != part.headers.end()) {
      auto len = ParseInt(it->second);
      if (len && *len >= 0) {
        size_t n = static_cast<size_t>(*len);
        if (n > body.size() - p) break;  // the last part was cut short: drop it
        if (reader.AtBoundaryAfterBlanks(p + n, next)) {
          part.body = std::string(body.substr(p, n));
          taken = true;
        }
      }
    }
    if (!taken) {
      // In the search, one '\n' or '\r\n' before the next delimiter belongs to the framing and is
      // removed. Any further line breaks stay in the body.
      next = reader.FindDelimiter(p);
      size_t end = next == std::string_view::npos ? body.size() : next;
      std::string_view content = body.substr(p, end - p);
      if (next == std::string_view::npos) {
        // No closing delimiter: the body runs to the end, less trailing line breaks.
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
      } else if (!content.empty() && content.back() == '\n') {
        content.remove_suffix(1);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
      }
      part.body = std::string(content);
    }
    parts.push_back(std::move(part));
    // next is npos after the last part, which ends the loop.
    pos = next;
  }
  return parts;
}

Result<std::vector<MultipartPart>> ReadMultipartRequest(std::string_view content_type, std::string_view body,
                                                        const MultipartLimits& limits) {
  auto mt = ParseMediaType(content_type);
  if (!mt) return Fail(mt.error());
  // rfind at position 0 is a prefix test, so every multipart/ subtype is accepted.
  if (mt->type.rfind("multipart/", 0) != 0) return Fail("request Content-Type isn't multipart/form-data");
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) return Fail("no multipart boundary param in Content-Type");
  return ReadMultipart(body, b->second, limits);
}

}  // namespace norvane
