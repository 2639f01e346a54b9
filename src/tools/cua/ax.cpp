#include "tools/cua/ax.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "tools/cua/text.h"
#include "util/text.h"

namespace tools::cua::ax {
namespace pax = platform::accessibility;

namespace {

constexpr float kAppTimeoutS = 2.0f;

std::unexpected<AxError> err(AxError e) { return std::unexpected(std::move(e)); }

std::expected<void, AxError> check(int32_t code) {
  if (code != pax::kSuccess) return err({AxError::Ax{code}});
  return {};
}

// AXIsProcessTrusted, then AXUIElementCreateApplication.
std::expected<AxRef, AxError> trusted_app(int32_t pid) {
  if (!platform::ax_is_process_trusted()) return err({AxError::NotTrusted{}});
  pax::Element e = pax::create_application(pid);
  if (!e) return err({AxError::AppNull{pid}});
  return AxRef::adopt(e);
}

// "+12" or "12": digits only, within 64 bits.
std::optional<uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

AxNode walk(const AxRef& e, const std::string& path, uint32_t depth, uint32_t max_depth, bool omit_values) {
  AxNode node;
  node.path = path;
  node.role = get_string_attr(e, "AXRole").value_or("?");
  node.title = get_string_attr(e, "AXTitle");
  if (!node.title) node.title = get_string_attr(e, "AXLabel");
  if (!node.title) node.title = get_string_attr(e, "AXDescription");
  if (!omit_values) node.value = get_string_attr(e, "AXValue");
  auto kids = get_children(e);
  node.children_count = kids.size();
  if (depth < max_depth) {
    for (size_t i = 0; i < kids.size(); ++i) {
      std::string child = (path == "/" ? "/" : path + "/") + std::to_string(i);
      node.children.push_back(walk(kids[i], child, depth + 1, max_depth, omit_values));
    }
  }
  return node;
}

}  // namespace

std::string_view ax_error_name(int32_t code) {
  switch (code) {
    case -25200:
      return "kAXErrorFailure";
    case -25201:
      return "kAXErrorIllegalArgument";
    case -25202:
      return "kAXErrorInvalidUIElement";
    case -25205:
      return "kAXErrorAttributeUnsupported";
    case -25211:
      return "kAXErrorAPIDisabled (TCC?)";
    case -25212:
      return "kAXErrorNoValue";
    case -25213:
      return "kAXErrorParameterizedAttributeUnsupported";
  }
  return "unknown";
}

std::string AxError::text() const {
  struct Visitor {
    std::string operator()(const NotTrusted&) const {
      return "AXIsProcessTrusted=false — open System Settings → Privacy & Security → Accessibility and toggle "
             "vornik-agent on";
    }
    std::string operator()(const BadPath& b) const {
      return "invalid path '" + b.path + "' — paths look like '/0/2/1'";
    }
    std::string operator()(const AppNull& a) const {
      return "AXUIElementCreateApplication returned null for pid " + std::to_string(a.pid);
    }
    std::string operator()(const Ax& a) const {
      return "AX error " + std::to_string(a.code) + " (" + std::string(ax_error_name(a.code)) + ")";
    }
    std::string operator()(const Attr& a) const { return "attribute missing or wrong type: " + a.what; }
  };
  return std::visit(Visitor{}, v);
}

namespace {
// The node's fields in their declared order; `J` decides how a reader sees them.
template <class J>
J node_object(const AxNode& n) {
  J j = J::object();
  j["path"] = n.path;
  j["role"] = n.role;
  if (n.title) j["title"] = *n.title;
  if (n.value) j["value"] = *n.value;
  j["children_count"] = n.children_count;
  if (!n.children.empty()) {
    auto& kids = j["children"] = J::array();
    for (const auto& c : n.children) kids.push_back(node_object<J>(c));
  }
  return j;
}
}  // namespace

nlohmann::ordered_json to_json(const AxNode& n) { return node_object<nlohmann::ordered_json>(n); }

nlohmann::json to_value(const AxNode& n) { return node_object<nlohmann::json>(n); }

std::expected<AxRef, AxError> app_ref(int32_t pid) {
  auto app = trusted_app(pid);
  if (app) set_timeout(*app, kAppTimeoutS);
  return app;
}

std::optional<RawValue> copy_attr(const AxRef& e, std::string_view name) {
  pax::Value v;
  if (!e || pax::copy_attribute(e.get(), name, &v) != pax::kSuccess) return std::nullopt;
  return RawValue(std::move(v));
}

std::optional<AxRef> elem_attr(const AxRef& e, std::string_view name) {
  auto raw = copy_attr(e, name);
  if (!raw) return std::nullopt;
  if (auto* el = std::get_if<pax::Element>(&raw->value().v); el && *el) return AxRef::retain(*el);
  return std::nullopt;
}

std::vector<AxRef> elems_attr(const AxRef& e, std::string_view name) {
  std::vector<AxRef> out;
  auto raw = copy_attr(e, name);
  if (!raw) return out;
  if (auto* arr = std::get_if<std::vector<pax::Value>>(&raw->value().v)) {
    for (const auto& item : *arr)
      if (auto* el = std::get_if<pax::Element>(&item.v); el && *el) out.push_back(AxRef::retain(*el));
  }
  return out;
}

// Every non-null entry counts as a child, whatever its type: child numbers in
// paths and counts follow the array as the application reports it.
std::vector<AxRef> get_children(const AxRef& e) {
  std::vector<AxRef> out;
  auto raw = copy_attr(e, "AXChildren");
  if (!raw) return out;
  if (auto* arr = std::get_if<std::vector<pax::Value>>(&raw->value().v)) {
    for (const auto& item : *arr)
      if (pax::Element el = pax::retain_entry(item)) out.push_back(AxRef::adopt(el));
  }
  return out;
}

std::optional<std::string> get_string_attr(const AxRef& e, std::string_view name) {
  auto raw = copy_attr(e, name);
  if (!raw) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&raw->value().v)) return *s;
  return std::nullopt;
}

std::optional<bool> get_bool_attr(const AxRef& e, std::string_view name) {
  auto raw = copy_attr(e, name);
  if (!raw) return std::nullopt;
  if (auto* b = std::get_if<bool>(&raw->value().v)) return *b;
  return std::nullopt;
}

std::optional<std::string> get_url_attr(const AxRef& e, std::string_view name) {
  auto raw = copy_attr(e, name);
  if (!raw) return std::nullopt;
  if (auto* u = std::get_if<pax::Url>(&raw->value().v)) return u->text;
  return std::nullopt;
}

std::string number_text(double d) {
  if (!std::isfinite(d)) return util::shortest_decimal(d);
  if (d == std::trunc(d)) {
    // Whole numbers print without decimals, saturating at the 64-bit range.
    if (d >= 9223372036854775807.0) return std::to_string(std::numeric_limits<int64_t>::max());
    if (d <= -9223372036854775808.0) return std::to_string(std::numeric_limits<int64_t>::min());
    return std::to_string(static_cast<int64_t>(d));
  }
  return util::shortest_decimal(d);
}

std::optional<std::string> value_text(const AxRef& e) {
  auto raw = copy_attr(e, "AXValue");
  if (!raw) return std::nullopt;
  std::string out;
  const auto& v = raw->value().v;
  if (auto* s = std::get_if<std::string>(&v)) {
    out = *s;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out = number_text(static_cast<double>(*i));
  } else if (auto* d = std::get_if<double>(&v)) {
    out = number_text(*d);
  } else if (auto* b = std::get_if<bool>(&v)) {
    out = *b ? "1" : "0";
  } else {
    return std::nullopt;
  }
  if (text::trim(out).empty()) return std::nullopt;
  return out;
}

std::optional<Rect> frame(const AxRef& e) {
  auto pos = copy_attr(e, "AXPosition");
  auto size = copy_attr(e, "AXSize");
  if (!pos || !size) return std::nullopt;
  auto* p = std::get_if<pax::Point>(&pos->value().v);
  auto* s = std::get_if<pax::Size>(&size->value().v);
  if (!p || !s) return std::nullopt;
  return Rect{p->x, p->y, s->width, s->height};
}

std::vector<std::string> actions(const AxRef& e) {
  std::vector<std::string> out;
  if (!e) return out;
  std::vector<pax::Value> names;
  int32_t rc = pax::copy_action_names(e.get(), &names);
  if (rc == pax::kSuccess) {
    for (const auto& n : names)
      if (auto* s = std::get_if<std::string>(&n.v)) out.push_back(*s);
  }
  for (auto& n : names) pax::release_value(n);
  return out;
}

std::expected<void, AxError> perform(const AxRef& e, std::string_view action) {
  return check(pax::perform_action(e.get(), action));
}

std::expected<void, AxError> set_str(const AxRef& e, std::string_view name, std::string_view value) {
  return check(pax::set_attribute(e.get(), name, pax::Value{std::string(value)}));
}

std::expected<void, AxError> set_bool(const AxRef& e, std::string_view name, bool value) {
  return check(pax::set_attribute(e.get(), name, pax::Value{value}));
}

bool settable(const AxRef& e, std::string_view name) {
  bool out = false;
  if (pax::is_attribute_settable(e.get(), name, &out) != pax::kSuccess) return false;
  return out;
}

void set_timeout(const AxRef& e, float seconds) {
  if (e) pax::set_messaging_timeout(e.get(), seconds);
}

bool request_trusted() { return platform::ax_is_process_trusted_with_prompt(true); }

std::expected<AxRef, AxError> navigate(const AxRef& root, std::string_view path) {
  AxRef cur = root.clone();
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!piece.empty()) {
      auto index = parse_index(piece);
      auto kids = get_children(cur);
      if (!index || *index >= kids.size()) return err({AxError::BadPath{std::string(path)}});
      cur = std::move(kids[*index]);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return cur;
}

std::expected<AxNode, AxError> dump_tree(int32_t pid, uint32_t max_depth, bool omit_values) {
  auto app = trusted_app(pid);
  if (!app) return std::unexpected(app.error());
  return walk(*app, "/", 0, max_depth, omit_values);
}

std::expected<void, AxError> click_path(int32_t pid, std::string_view path) {
  auto app = trusted_app(pid);
  if (!app) return std::unexpected(app.error());
  auto el = navigate(*app, path);
  if (!el) return std::unexpected(el.error());
  return perform(*el, "AXPress");
}

std::expected<void, AxError> set_value_path(int32_t pid, std::string_view path, std::string_view value) {
  auto app = trusted_app(pid);
  if (!app) return std::unexpected(app.error());
  auto el = navigate(*app, path);
  if (!el) return std::unexpected(el.error());
  return set_str(*el, "AXValue", value);
}

}  // namespace tools::cua::ax
