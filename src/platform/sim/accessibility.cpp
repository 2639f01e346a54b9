// Simulated Accessibility API: the trust check reads the world's permissions;
// elements are nodes of the tree each running app's entry carries under "ax"
// (docs/simulated-mac.md). Node delays sleep outside every lock, bounded by
// the element's messaging time-out as macOS does.
#include "platform/accessibility.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/sim/sim_ax.h"
#include "platform/sim/sim_requests.h"
#include "platform/sim/sim_world.h"

namespace platform {

// Re-read on every call: a test may flip the permission while the agent runs.
bool ax_is_process_trusted() { return sim::read_fresh().value("/permissions/accessibility"_json_pointer, false); }

bool ax_is_process_trusted_with_prompt(bool prompt) {
  if (prompt) sim::note_request("accessibility");
  auto doc = sim::read_fresh();
  bool trusted = doc.value("/permissions/accessibility"_json_pointer, false);
  if (!trusted && prompt && doc.value("/requests/accessibility"_json_pointer, std::string()) == "grant") {
    auto& w = sim::world();
    std::lock_guard lock(w.mu);
    sim::change_locked(w, [](nlohmann::json& doc) { sim::set_permission(doc, "accessibility", true); });
  }
  return trusted;
}

namespace accessibility {
struct ElementObject {
  std::atomic<int> refs{1};
  int32_t pid = 0;
  uint64_t node = 0;  // 0: an app the world has no tree for
  float timeout_s = 0;
  bool foreign = false;  // an array entry that is not an element
};
}  // namespace accessibility

namespace sim {
namespace {

using json = nlohmann::json;
using platform::sim::get_or;
using Clock = std::chrono::steady_clock;

using accessibility::Element;
using accessibility::Value;

struct Node {
  uint64_t id = 0;
  int32_t pid = 0;
  uint64_t parent = 0;
  std::string label;  // fixture id, else the path at load time
  json attrs = json::object();
  std::vector<uint64_t> children;
  json actions = json::array();
  std::set<std::string> settable;
  json errors = json::object();
  int64_t delay_ms = 0;
  json delays = json::object();
  std::optional<Clock::time_point> from, until;
  json effects = json::object();
  json frame;
  bool removed = false;
};

enum class AppKind { Null, NoTree, Tree };

struct App {
  AppKind kind = AppKind::NoTree;
  uint64_t root = 0;
  Clock::time_point seen;
  std::map<std::string, uint64_t> names;
  json windows = json::array();  // the workspace's windows of the app
};

// The workspace window a tree node stands for ("window": id), if any.
const json* window_of(const App& app, const json& node) {
  if (!node.is_object()) return nullptr;
  auto id = node.find("window");
  if (id == node.end() || !id->is_number_integer()) return nullptr;
  for (const auto& w : app.windows)
    if (w.is_object() && w.value("id", json()) == *id) return &w;
  return nullptr;
}

struct Store {
  std::mutex mu;
  uint64_t generation = 0;  // of the world the trees were read from
  double default_timeout_s = 6.0;
  std::unordered_map<uint64_t, Node> nodes;
  std::map<int32_t, App> apps;
  uint64_t next_id = 1;
  std::vector<AxCall> calls;
  std::atomic<int64_t> live{0};
};

Store& store() {
  static Store* s = new Store;  // leaked: detached work may still hold elements
  return *s;
}

// Drops trees read from an older world. Caller holds s.mu (the world's lock
// is always taken after the store's, never the other way round).
void load_ax_locked(Store& s) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  if (s.generation == w.generation) return;
  s.generation = w.generation;
  s.nodes.clear();
  s.apps.clear();
  s.calls.clear();
  json ax = w.doc.value("ax", json::object());
  s.default_timeout_s = get_or(ax, "messaging_timeout_s", 6.0);
}

// What the world's running-app entry of `pid` says: its "ax" tree (absent,
// null or an object), name and windows.
struct Entry {
  bool found = false;
  json ax;  // discarded: no "ax" key
  std::string name;
  json windows = json::array();
};

Entry entry_of(int32_t pid) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  Entry e;
  e.ax = json(json::value_t::discarded);
  auto apps = w.doc.find("apps");
  if (apps == w.doc.end() || !apps->is_array()) return e;
  for (const auto& a : *apps) {
    if (!a.is_object() || !a.value("pid", json()).is_number_integer() || a["pid"].get<int64_t>() != pid) continue;
    e.found = true;
    if (auto it = a.find("ax"); it != a.end()) e.ax = *it;
    e.name = get_or(a, "name", std::string());
    if (auto it = a.find("windows"); it != a.end() && it->is_array()) e.windows = *it;
    break;
  }
  return e;
}

std::optional<int32_t> front_pid() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  auto it = w.doc.find("frontmost");
  if (it != w.doc.end() && it->is_number_integer() && it->get<int64_t>() != 0) return it->get<int32_t>();
  return std::nullopt;
}

uint64_t build(Store& s, App& app, int32_t pid, const json& j, uint64_t parent, const std::string& path,
               Clock::time_point base) {
  uint64_t id = s.next_id++;
  Node n;
  n.id = id;
  n.pid = pid;
  n.parent = parent;
  n.label = path;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      if (k.rfind("AX", 0) == 0) n.attrs[k] = it.value();
    }
    if (auto v = j.value("id", json()); v.is_string()) {
      n.label = v.get<std::string>();
      app.names[n.label] = id;
    }
    if (auto v = j.value("actions", json()); v.is_array()) n.actions = v;
    if (auto v = j.value("settable", json()); v.is_array())
      for (const auto& a : v)
        if (a.is_string()) n.settable.insert(a.get<std::string>());
    if (auto v = j.value("errors", json()); v.is_object()) n.errors = v;
    if (auto v = j.value("delays", json()); v.is_object()) n.delays = v;
    if (auto v = j.value("effects", json()); v.is_object()) n.effects = v;
    n.delay_ms = get_or(j, "delay_ms", int64_t{0});
    if (auto v = j.value("after_ms", json()); v.is_number())
      n.from = base + std::chrono::milliseconds(v.get<int64_t>());
    if (auto v = j.value("until_ms", json()); v.is_number())
      n.until = base + std::chrono::milliseconds(v.get<int64_t>());
    n.frame = j.value("frame", json());
  }
  if (const json* win = window_of(app, j)) {
    if (!n.attrs.contains("AXTitle")) n.attrs["AXTitle"] = get_or(*win, "title", std::string());
    if (n.frame.is_null()) n.frame = win->value("frame", json());
    if (!n.attrs.contains("AXMinimized")) n.attrs["AXMinimized"] = !get_or(*win, "on_screen", true);
  }
  s.nodes.emplace(id, n);
  if (j.is_object()) {
    if (auto v = j.value("children", json()); v.is_array()) {
      std::vector<uint64_t> kids;
      for (size_t i = 0; i < v.size(); ++i) {
        std::string child_path = (path == "/" ? "/" : path + "/") + std::to_string(i);
        kids.push_back(build(s, app, pid, v[i], id, child_path, base));
      }
      s.nodes[id].children = std::move(kids);
    }
  }
  return id;
}

// The app of `pid` when its tree was built. Caller holds s.mu.
App* app_locked(Store& s, int32_t pid) {
  auto it = s.apps.find(pid);
  return it == s.apps.end() ? nullptr : &it->second;
}

App& ensure_app(int32_t pid) {
  auto& s = store();
  {
    std::lock_guard lock(s.mu);
    load_ax_locked(s);
    if (App* a = app_locked(s, pid)) return *a;
  }
  Entry entry = entry_of(pid);  // world lock, never under the store's
  std::lock_guard lock(s.mu);
  load_ax_locked(s);
  if (App* a = app_locked(s, pid)) return *a;
  App& app = s.apps[pid];
  app.seen = Clock::now();
  app.windows = entry.windows;
  if (pid < 0 || (entry.found && entry.ax.is_null())) {
    app.kind = AppKind::Null;
    return app;
  }
  if (!entry.found) return app;  // no such process: it answers nothing
  json tree = entry.ax.is_object() ? entry.ax : json::object();
  if (!tree.contains("children")) {
    // Without a stated tree the app's windows are its children.
    json kids = json::array();
    for (const auto& w : entry.windows)
      if (w.is_object()) kids.push_back({{"AXRole", "AXWindow"}, {"window", w.value("id", json())}});
    tree["children"] = kids;
  }
  if (!tree.contains("AXRole")) tree["AXRole"] = "AXApplication";
  if (!tree.contains("AXTitle") && !entry.name.empty()) tree["AXTitle"] = entry.name;
  app.kind = AppKind::Tree;
  app.root = build(s, app, pid, tree, 0, "/", app.seen);
  return app;
}

Node* find(Store& s, uint64_t id) {
  auto it = s.nodes.find(id);
  return it == s.nodes.end() ? nullptr : &it->second;
}

bool alive(Store& s, const Node* n, Clock::time_point now) {
  while (n) {
    if (n->removed || (n->from && now < *n->from) || (n->until && now >= *n->until)) return false;
    n = n->parent ? find(s, n->parent) : nullptr;
  }
  return true;
}

Element new_element(Store& s, int32_t pid, uint64_t node) {
  auto* e = new accessibility::ElementObject;
  e->pid = pid;
  e->node = node;
  s.live.fetch_add(1);
  return e;
}

std::vector<uint64_t> visible_children(Store& s, const Node& n, Clock::time_point now) {
  std::vector<uint64_t> out;
  for (uint64_t c : n.children)
    if (alive(s, find(s, c), now)) out.push_back(c);
  return out;
}

std::string role_of(const Node& n) {
  auto it = n.attrs.find("AXRole");
  return it != n.attrs.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A typed value of the fixture, or an AXError. Caller holds s.mu.
std::variant<Value, int32_t> decode(Store& s, int32_t pid, const json& j, Clock::time_point now) {
  switch (j.type()) {
    case json::value_t::string:
      return Value{j.get<std::string>()};
    case json::value_t::boolean:
      return Value{j.get<bool>()};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return Value{j.get<int64_t>()};
    case json::value_t::number_float:
      return Value{j.get<double>()};
    case json::value_t::array: {
      std::vector<Value> items;
      for (const auto& x : j) {
        auto d = decode(s, pid, x, now);
        if (auto* v = std::get_if<Value>(&d)) items.push_back(std::move(*v));
      }
      return Value{std::move(items)};
    }
    case json::value_t::object: {
      if (auto e = j.find("error"); e != j.end() && e->is_number_integer()) return e->get<int32_t>();
      if (auto e = j.find("element"); e != j.end() && e->is_string()) {
        App* app = app_locked(s, pid);
        if (!app) return accessibility::kNoValue;
        auto n = app->names.find(e->get<std::string>());
        if (n == app->names.end() || !alive(s, find(s, n->second), now)) return accessibility::kNoValue;
        return Value{new_element(s, pid, n->second)};
      }
      auto pair = [](const json& p) { return p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number(); };
      if (auto p = j.find("point"); p != j.end() && pair(*p))
        return Value{accessibility::Point{(*p)[0].get<double>(), (*p)[1].get<double>()}};
      if (auto p = j.find("size"); p != j.end() && pair(*p))
        return Value{accessibility::Size{(*p)[0].get<double>(), (*p)[1].get<double>()}};
      if (auto u = j.find("url"); u != j.end() && u->is_string())
        return Value{accessibility::Url{u->get<std::string>()}};
      return Value{accessibility::Other{get_or(j, "other", std::string("unknown"))}};
    }
    default:
      return accessibility::kNoValue;
  }
}

json encode(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (auto* b = std::get_if<bool>(&v.v)) return *b;
  if (auto* i = std::get_if<int64_t>(&v.v)) return *i;
  if (auto* d = std::get_if<double>(&v.v)) return *d;
  if (auto* p = std::get_if<accessibility::Point>(&v.v)) return json{{"point", {p->x, p->y}}};
  if (auto* z = std::get_if<accessibility::Size>(&v.v)) return json{{"size", {z->width, z->height}}};
  if (auto* u = std::get_if<accessibility::Url>(&v.v)) return json{{"url", u->text}};
  return json{{"other", "unknown"}};
}

void move_focus(Store& s, int32_t pid, uint64_t to) {
  for (auto& [id, n] : s.nodes) {
    if (n.pid != pid || id == to) continue;
    if (auto f = n.attrs.find("AXFocused"); f != n.attrs.end() && f->is_boolean() && f->get<bool>())
      n.attrs["AXFocused"] = false;
  }
  if (Node* n = find(s, to)) n->attrs["AXFocused"] = true;
}

// The element the fixture's derived attributes give, or an AXError.
std::variant<Value, int32_t> derived(Store& s, const Node& n, std::string_view name, Clock::time_point now) {
  auto elem = [&](uint64_t id) { return Value{new_element(s, n.pid, id)}; };
  if (name == "AXChildren") {
    std::vector<Value> kids;
    for (uint64_t c : visible_children(s, n, now)) kids.push_back(elem(c));
    return Value{std::move(kids)};
  }
  if (name == "AXParent") {
    if (n.parent) return elem(n.parent);
    return accessibility::kNoValue;
  }
  bool has_frame = n.frame.is_array() && n.frame.size() == 4 &&
                   std::all_of(n.frame.begin(), n.frame.end(), [](const json& v) { return v.is_number(); });
  if ((name == "AXPosition" || name == "AXSize") && has_frame) {
    const auto& f = n.frame;
    if (name == "AXPosition") return Value{accessibility::Point{f[0].get<double>(), f[1].get<double>()}};
    return Value{accessibility::Size{f[2].get<double>(), f[3].get<double>()}};
  }
  if (n.parent == 0) {  // the application element
    std::vector<uint64_t> windows;
    for (uint64_t c : visible_children(s, n, now))
      if (role_of(*find(s, c)) == "AXWindow") windows.push_back(c);
    if (name == "AXWindows") {
      std::vector<Value> out;
      for (uint64_t w : windows) out.push_back(elem(w));
      return Value{std::move(out)};
    }
    if (name == "AXFocusedWindow" || name == "AXMainWindow") {
      for (uint64_t w : windows) {
        auto& a = find(s, w)->attrs;
        if (get_or(a, "AXMain", false) || get_or(a, "AXFocused", false)) return elem(w);
      }
      if (!windows.empty()) return elem(windows.front());
      return accessibility::kNoValue;
    }
    if (name == "AXMenuBar") {
      for (uint64_t c : visible_children(s, n, now))
        if (role_of(*find(s, c)) == "AXMenuBar") return elem(c);
      return accessibility::kNoValue;
    }
    if (name == "AXFocusedUIElement") {
      for (auto& [id, other] : s.nodes)
        if (other.pid == n.pid && get_or(other.attrs, "AXFocused", false) && alive(s, &other, now)) return elem(id);
      return accessibility::kNoValue;
    }
    if (name == "AXFrontmost") return Value{false};
  }
  return accessibility::kAttributeUnsupported;
}

// Runs one message to `e`: validity, the node's delay (outside the lock,
// bounded by the messaging time-out), then `body` under the lock.
template <class F>
int32_t message(Element e, std::string op, std::string_view name, F&& body) {
  auto& s = store();
  if (!e) return accessibility::kIllegalArgument;
  auto record = [&](int32_t result, const std::string& label) {
    s.calls.push_back(AxCall{op, e->pid, label, std::string(name), e->timeout_s, result});
    return result;
  };
  int64_t delay = 0;
  double timeout_s;
  {
    std::lock_guard lock(s.mu);
    load_ax_locked(s);
    timeout_s = e->timeout_s > 0 ? e->timeout_s : s.default_timeout_s;
    if (e->foreign) return record(accessibility::kIllegalArgument, "(not an element)");
    if (e->node == 0) return record(accessibility::kCannotComplete, "/");
    Node* n = find(s, e->node);
    if (!n || !alive(s, n, Clock::now())) return record(accessibility::kInvalidUIElement, n ? n->label : "?");
    delay = n->delay_ms;
    if (auto d = n->delays.find(std::string(name)); d != n->delays.end() && d->is_number_integer())
      delay = std::max(delay, d->get<int64_t>());
  }
  bool too_slow = delay > static_cast<int64_t>(timeout_s * 1000);
  if (delay > 0) {
    auto wait =
        too_slow ? std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000)) : std::chrono::milliseconds(delay);
    std::this_thread::sleep_for(wait);
  }
  std::lock_guard lock(s.mu);
  Node* n = find(s, e->node);
  if (!n || !alive(s, n, Clock::now())) return record(accessibility::kInvalidUIElement, n ? n->label : "?");
  if (too_slow) return record(accessibility::kCannotComplete, n->label);
  if (auto err = n->errors.find(std::string(name)); err != n->errors.end() && err->is_number_integer())
    return record(err->get<int32_t>(), n->label);
  if (auto err = n->errors.find("*"); err != n->errors.end() && err->is_number_integer())
    return record(err->get<int32_t>(), n->label);
  std::string label = n->label;
  return record(body(s, *n), label);
}

void apply_effects(Store& s, Node& self, const json& list, Clock::time_point now) {
  if (!list.is_array()) return;
  App* app = app_locked(s, self.pid);
  if (!app) return;
  auto target = [&](const json& ref) -> Node* {
    if (!ref.is_string() || ref == "self") return &self;
    auto it = app->names.find(ref.get<std::string>());
    return it == app->names.end() ? nullptr : find(s, it->second);
  };
  for (const auto& fx : list) {
    if (!fx.is_object()) continue;
    if (fx.contains("set")) {
      Node* t = target(fx["set"]);
      std::string attr = get_or(fx, "attr", std::string());
      if (!t || attr.empty()) continue;
      json v = fx.value("value", json());
      if (attr == "AXFocused" && v == true) {
        move_focus(s, t->pid, t->id);
      } else {
        t->attrs[attr] = v;
      }
    } else if (fx.contains("add")) {
      Node* parent = target(fx["add"]);
      if (!parent) continue;
      uint64_t pid = parent->id;
      std::string path = parent->label + "/+";
      uint64_t id = build(s, *app, parent->pid, fx.value("node", json::object()), pid, path, now);
      auto& kids = find(s, pid)->children;
      size_t at = std::min<size_t>(get_or<uint64_t>(fx, "at", kids.size()), kids.size());
      kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), id);
    } else if (fx.contains("remove")) {
      Node* t = target(fx["remove"]);
      if (!t) continue;
      t->removed = true;
      if (Node* p = t->parent ? find(s, t->parent) : nullptr) std::erase(p->children, t->id);
    } else if (fx.contains("open_menu")) {
      Node* t = target(fx["open_menu"]);
      if (!t) continue;
      if (Node* p = t->parent ? find(s, t->parent) : nullptr)
        for (uint64_t c : p->children)
          if (Node* sib = find(s, c); sib && sib->attrs.contains("AXSelected")) sib->attrs["AXSelected"] = false;
      t->attrs["AXSelected"] = true;
    } else if (fx.contains("busy_ms")) {
      Node* parent = target(fx.value("in", json("self")));
      if (!parent) continue;
      uint64_t pid = parent->id;
      json spinner = {{"AXRole", "AXBusyIndicator"}, {"until_ms", fx["busy_ms"]}};
      uint64_t id = build(s, *app, parent->pid, spinner, pid, parent->label + "/busy", now);
      find(s, pid)->children.push_back(id);
    } else if (fx.contains("focus")) {
      if (Node* t = target(fx["focus"])) move_focus(s, t->pid, t->id);
    }
  }
}

}  // namespace

std::vector<AxCall> ax_calls() {
  auto& s = store();
  std::lock_guard lock(s.mu);
  return s.calls;
}

void clear_ax_calls() {
  auto& s = store();
  std::lock_guard lock(s.mu);
  s.calls.clear();
}

int64_t live_ax_elements() { return store().live.load(); }

void reset_ax() {
  auto& s = store();
  std::lock_guard lock(s.mu);
  s.generation = 0;
  load_ax_locked(s);
}

void ax_deliver_text(std::optional<int32_t> pid, const std::string& utf8) {
  if (!pid) pid = front_pid();
  if (!pid) return;
  ensure_app(*pid);
  auto& s = store();
  std::lock_guard lock(s.mu);
  auto now = Clock::now();
  for (auto& [id, n] : s.nodes) {
    if (n.pid != *pid || !get_or(n.attrs, "AXFocused", false) || !alive(s, &n, now)) continue;
    auto v = n.attrs.find("AXValue");
    if (v == n.attrs.end() || v->is_null()) {
      n.attrs["AXValue"] = utf8;
    } else if (v->is_string()) {
      *v = v->get<std::string>() + utf8;
    }
    return;
  }
}

}  // namespace sim

namespace accessibility {

using sim::store;

Element create_application(int32_t pid) {
  auto& app = sim::ensure_app(pid);
  auto& s = store();
  std::lock_guard lock(s.mu);
  bool null = app.kind == sim::AppKind::Null;
  s.calls.push_back(sim::AxCall{"create", pid, "/", "", 0, null ? kFailure : kSuccess});
  if (null) return nullptr;
  return sim::new_element(s, pid, app.kind == sim::AppKind::Tree ? app.root : 0);
}

Element retain(Element e) {
  if (e) e->refs.fetch_add(1);
  return e;
}

void release(Element e) {
  if (!e) return;
  if (e->refs.fetch_sub(1) == 1) {
    delete e;
    store().live.fetch_sub(1);
  }
}

Element retain_entry(const Value& entry) {
  if (auto* e = std::get_if<Element>(&entry.v)) return retain(*e);
  auto& s = store();
  std::lock_guard lock(s.mu);
  Element e = sim::new_element(s, 0, 0);
  e->foreign = true;
  return e;
}

void release_value(Value& v) {
  if (auto* e = std::get_if<Element>(&v.v)) {
    release(*e);
    *e = nullptr;
  } else if (auto* a = std::get_if<std::vector<Value>>(&v.v)) {
    for (auto& x : *a) release_value(x);
  }
}

int32_t copy_attribute(Element e, std::string_view name, Value* out) {
  return sim::message(e, "copy", name, [&](sim::Store& s, sim::Node& n) -> int32_t {
    auto now = sim::Clock::now();
    std::variant<Value, int32_t> got;
    if (auto a = n.attrs.find(std::string(name)); a != n.attrs.end()) {
      got = sim::decode(s, n.pid, *a, now);
    } else {
      got = sim::derived(s, n, name, now);
    }
    if (auto* code = std::get_if<int32_t>(&got)) return *code;
    *out = std::move(std::get<Value>(got));
    return kSuccess;
  });
}

int32_t is_attribute_settable(Element e, std::string_view name, bool* out) {
  return sim::message(e, "settable", name, [&](sim::Store&, sim::Node& n) -> int32_t {
    *out = n.settable.contains(std::string(name)) || (n.parent == 0 && name == "AXFrontmost");
    return kSuccess;
  });
}

int32_t set_attribute(Element e, std::string_view name, const Value& value) {
  return sim::message(e, "set", name, [&](sim::Store& s, sim::Node& n) -> int32_t {
    bool settable = n.settable.contains(std::string(name)) || (n.parent == 0 && name == "AXFrontmost");
    if (!settable) return kAttributeUnsupported;
    if (name == "AXFocused" && std::holds_alternative<bool>(value.v) && std::get<bool>(value.v)) {
      sim::move_focus(s, n.pid, n.id);
    } else {
      n.attrs[std::string(name)] = sim::encode(value);
    }
    return kSuccess;
  });
}

int32_t copy_action_names(Element e, std::vector<Value>* out) {
  return sim::message(e, "actions", "", [&](sim::Store& s, sim::Node& n) -> int32_t {
    out->clear();
    for (const auto& a : n.actions) {
      auto d = sim::decode(s, n.pid, a, sim::Clock::now());
      if (auto* v = std::get_if<Value>(&d)) out->push_back(std::move(*v));
    }
    return kSuccess;
  });
}

int32_t perform_action(Element e, std::string_view action) {
  return sim::message(e, "perform", action, [&](sim::Store& s, sim::Node& n) -> int32_t {
    bool known = false;
    for (const auto& a : n.actions)
      if (a.is_string() && a.get<std::string>() == action) known = true;
    if (!known) return kActionUnsupported;
    if (auto fx = n.effects.find(std::string(action)); fx != n.effects.end())
      sim::apply_effects(s, n, *fx, sim::Clock::now());
    return kSuccess;
  });
}

int32_t set_messaging_timeout(Element e, float seconds) {
  if (!e || e->foreign || seconds < 0) return kIllegalArgument;
  auto& s = store();
  std::lock_guard lock(s.mu);
  e->timeout_s = seconds;
  sim::Node* n = sim::find(s, e->node);
  s.calls.push_back(sim::AxCall{"timeout", e->pid, n ? n->label : "/", "", seconds, kSuccess});
  return kSuccess;
}

}  // namespace accessibility
}  // namespace platform
