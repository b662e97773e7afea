/*
 * Turns manifest text into the AppContext that run_desktop starts from. parse_app_manifest takes
 * identity and version first, then windows, asset scope, page policy and permissions, and returns
 * at the first error it reports, so a returned context has passed these checks. build_app_context
 * merely feeds in the embedded text.
 */
#include "main/app_context.h"

#include <charconv>

#include "main/embedded_assets.h"

namespace kel::shell {
namespace {

using Json = nlohmann::json;

Result<std::uint64_t> parse_number(std::string_view part) {
  std::uint64_t value = 0;
  // Rejects an empty part and a leading zero, so "0" passes while "00" and "01" fail.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return make_error("bad number");
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first non-digit without an error, so "3-beta" is caught by the end
  // pointer; a number beyond 64 bits is caught by ec.
  if (ec != std::errc() || ptr != part.data() + part.size()) return make_error("bad number");
  return value;
}

std::uint32_t size_value(const Json& w, const char* key, std::uint32_t fallback) {
  auto it = w.find(key);
  // The JSON parser marks non-negative whole numbers as unsigned, so -5, 800.5 and "800" yield the
  // fallback instead of an error.
  if (it == w.end() || !it->is_number_unsigned()) return fallback;
  return it->get<std::uint32_t>();
}

bool flag(const Json& w, const char* key, bool fallback) {
  auto it = w.find(key);
  return it != w.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return make_error("version \"" + std::string(text) + "\" is not MAJOR.MINOR.PATCH");
    }
    auto n = parse_number(text.substr(0, dot));
    if (!n.ok()) return make_error("version has a malformed number");
    *parts[i] = n.value();
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

Result<AppContext> parse_app_manifest(std::string_view json_text) {
  // The last argument turns parse exceptions off, so broken JSON comes back as a discarded value
  // that the next line tests.
  Json m = Json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (m.is_discarded() || !m.is_object()) return make_error("manifest: not a JSON object");
  AppContext ctx;
  ctx.product_name = m.value("productName", std::string());
  ctx.version_text = m.value("version", std::string());
  ctx.identifier = m.value("identifier", std::string());
  if (ctx.product_name.empty() || ctx.identifier.empty())
    return make_error("manifest: product name or identifier missing");
  auto version = parse_semver(ctx.version_text);
  if (!version.ok()) return make_error("manifest: " + version.error());
  ctx.version = version.value();

  if (!m.contains("windows") || !m["windows"].is_array())
    return make_error("manifest: windows missing");
  for (const auto& w : m["windows"]) {
    // Skipped before its label and url are checked, so an entry with "create": false may lack
    // both.
    if (!w.is_object() || !w.value("create", true)) continue;
    ui_host::WindowSpec spec;
    spec.label = w.value("label", std::string());
    spec.url = w.value("url", std::string());
    spec.title = w.value("title", std::string());
    if (spec.label.empty() || spec.url.empty()) return make_error("manifest: window without label");
    spec.width = size_value(w, "width", 800);
    spec.height = size_value(w, "height", 600);
    spec.min_width = size_value(w, "minWidth", 0);
    spec.min_height = size_value(w, "minHeight", 0);
    spec.visible = flag(w, "visible", true);
    spec.resizable = flag(w, "resizable", true);
    spec.decorations = flag(w, "decorations", true);
    spec.transparent = flag(w, "transparent", false);
    spec.skip_taskbar = flag(w, "skipTaskbar", false);
    spec.always_on_top = flag(w, "alwaysOnTop", false);
    ctx.windows.push_back(std::move(spec));
  }

  if (m.contains("assetScope") && m["assetScope"].is_array()) {
    for (const auto& p : m["assetScope"])
      if (p.is_string()) ctx.asset_scope.push_back(p.get<std::string>());
  }
  if (m.contains("security") && m["security"].is_object())
    ctx.csp = m["security"].value("csp", std::string());

  // A manifest without capabilities hands over an empty array, so the table is still built, from
  // no entries.
  auto table = PermissionTable::from_capabilities(m.value("capabilities", Json::array()));
  if (!table.ok()) return make_error("manifest: " + table.error());
  ctx.permissions = std::make_shared<const PermissionTable>(std::move(table.value()));
  return ctx;
}

Result<AppContext> build_app_context() {
  return parse_app_manifest(assets::embedded_manifest_json());
}

}  // namespace kel::shell
