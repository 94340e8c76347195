#pragma once
// A tolerant multipart reader for what cameras and terminals really send: LF-only lines,
// "Content-Length:NN" without a space, boundaries quoted or not (and declared with the
// leading "--" some firmware puts in), header names in any letter case, unquoted name=
// values, blank lines after a body, and no closing delimiter at all. Parts that arrived
// whole are kept; a last part cut short by its own Content-Length is dropped.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace norvane {

struct MultipartPart {
  std::map<std::string, std::string> headers;  // names lower-cased; the first of a name wins
  std::string name;                           // Content-Disposition name=
  std::optional<std::string> filename;        // Content-Disposition filename=, when given
  std::string content_type;                   // as sent, may be empty
  std::string body;

  bool IsFile() const { return filename.has_value(); }
};

struct MultipartLimits {
  size_t max_parts = 1000;
};

// Media type and parameters of a Content-Type (or Content-Disposition) value; parameter
// names lower-cased, quotes removed. Fails on an empty media type or a malformed parameter.
struct MediaType {
  std::string type;  // lower-cased, e.g. "multipart/form-data"
  std::map<std::string, std::string> params;
};
Result<MediaType> ParseMediaType(std::string_view value);

// Splits `body` into its parts. Fails when no delimiter line is found at all.
Result<std::vector<MultipartPart>> ReadMultipart(std::string_view body, std::string_view boundary,
                                                 const MultipartLimits& limits = {});

// Reads a multipart/form-data (or any multipart/*) request from its Content-Type value.
// Fails when the type is not multipart or carries no boundary.
Result<std::vector<MultipartPart>> ReadMultipartRequest(std::string_view content_type, std::string_view body,
                                                        const MultipartLimits& limits = {});

}  // namespace norvane
