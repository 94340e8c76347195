/*
 * Looks up files built into the executable by name and renders mustache pages from them.
 * RenderPage converts the caller's JSON to mustache data and adds every partial under
 * templates/partials/ by its bare name. It checks the template both before and after rendering.
 * Without NORVANE_WEB_EMBEDDED the table is empty, so lookups find nothing and validation passes.
 */
#include "web/web_assets.h"

#include <cstddef>

#include <kainjow/mustache.hpp>

namespace norvane::web {

namespace embedded {
struct File {
  std::string_view name, data;
};
#ifdef NORVANE_WEB_EMBEDDED
extern const File kFiles[];
extern const std::size_t kFileCount;
#else
// The single empty entry only gives the array a size; a kFileCount of 0 keeps every loop from
// reading it.
static const File kFiles[] = {{{}, {}}};
static const std::size_t kFileCount = 0;
#endif
}  // namespace embedded

namespace mst = kainjow::mustache;

// Scans the table in order, so the first entry with a matching name wins.
std::optional<std::string_view> EmbeddedWebFile(std::string_view name) {
  for (std::size_t i = 0; i < embedded::kFileCount; ++i)
    if (embedded::kFiles[i].name == name) return embedded::kFiles[i].data;
  return std::nullopt;
}

std::vector<std::string_view> EmbeddedWebFileNames() {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < embedded::kFileCount; ++i) names.push_back(embedded::kFiles[i].name);
  return names;
}

namespace {

constexpr std::string_view kPartialsDir = "templates/partials/";

bool IsPage(std::string_view n) {
  // 10 is the length of "templates/", so any further slash rules out subfolders;
  // "templates/partials/nav.html" is therefore not a page.
  return n.starts_with("templates/") && n.ends_with(".html") && n.find('/', 10) == std::string_view::npos;
}

mst::data ToData(const Json& j) {
  if (j.is_object()) {
    mst::data d{mst::data::type::object};
    for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), ToData(it.value()));
    return d;
  }
  if (j.is_array()) {
    mst::data d{mst::data::type::list};
    for (const auto& e : j) d.push_back(ToData(e));
    return d;
  }
  if (j.is_boolean()) return mst::data{j.get<bool>() ? mst::data::type::bool_true : mst::data::type::bool_false};
  if (j.is_string()) return mst::data{j.get<std::string>()};
  // null becomes false, so {{#x}} sections skip it. Numbers fall through to their JSON text; for
  // example, 2.5 renders as "2.5".
  if (j.is_null()) return mst::data{mst::data::type::bool_false};
  return mst::data{j.dump()};
}

// Every partial as a lazily read template the pages may include.
void AddPartials(mst::data& d) {
  for (auto name : EmbeddedWebFileNames()) {
    if (!name.starts_with(kPartialsDir) || !name.ends_with(".html")) continue;
    // Drops the folder and the 5-character ".html", so "templates/partials/nav.html" is registered
    // as nav.
    std::string key(name.substr(kPartialsDir.size(), name.size() - kPartialsDir.size() - 5));
    std::string text(*EmbeddedWebFile(name));
    // The lambda owns its copy of the text, so the partial does not depend on this loop's string.
    d.set(key, mst::partial([text] { return text; }));
  }
}

}  // namespace

Result<void> ValidatePageTemplates() {
  for (auto name : EmbeddedWebFileNames()) {
    // This check also covers partials, since they sit under templates/.
    if (!name.ends_with(".html") || !name.starts_with("templates/")) continue;
    mst::mustache t{std::string(*EmbeddedWebFile(name))};
    if (!t.is_valid()) return Fail(Errorf("template {}: {}", name, t.error_message()));
  }
  return {};
}

Result<std::string> RenderPage(std::string_view page, const Json& data) {
  std::string name = "templates/" + std::string(page);
  auto text = EmbeddedWebFile(name);
  if (!text || !IsPage(name)) return Fail(Errorf("template {} not found", page));
  mst::mustache t{std::string(*text)};
  if (!t.is_valid()) return Fail(Errorf("template {}: {}", page, t.error_message()));
  // Data that is not an object is replaced by an empty object, so the root is always a mustache
  // object.
  mst::data d = ToData(data.is_object() ? data : Json::object());
  AddPartials(d);
  std::string out = t.render(d);
  // Rendering can record an error on the template, so validity is checked again.
  if (!t.is_valid()) return Fail(Errorf("template {}: {}", page, t.error_message()));
  return out;
}

}  // namespace norvane::web
