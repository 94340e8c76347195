#pragma once
// Files of web/ (templates, docs data, style sheet, script) built into the executable, so
// the pages work on site networks without internet and nothing is read from disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace norvane::web {

// `name` relative to web/, e.g. "templates/config.html" or "static/app.css".
std::optional<std::string_view> EmbeddedWebFile(std::string_view name);
std::vector<std::string_view> EmbeddedWebFileNames();

// Parses every page (templates/*.html) and partial (templates/partials/*.html); the error
// names the file that failed. The gateway checks this at start.
Result<void> ValidatePageTemplates();

// Renders templates/<page> with `data` (objects, arrays as sections, booleans, text,
// numbers). Partials are included as {{> name}}. {{x}} is HTML-escaped.
Result<std::string> RenderPage(std::string_view page, const Json& data);

}  // namespace norvane::web
