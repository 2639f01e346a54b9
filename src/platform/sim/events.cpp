// Simulated Quartz events: every post is recorded (in memory, and as JSON
// lines in the file the world's "events.log" names); the pointer follows
// mouse events; Unicode typed to a process lands in its focused element.
#include "platform/events.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>

#include "platform/sim/sim_ax.h"
#include "platform/sim/sim_events.h"
#include "platform/sim/sim_world.h"
#include "util/clock.h"
#include "util/text.h"

namespace platform::events {

struct SourceObject {
  SourceState state;
};

struct EventObject {
  uint32_t type = kNull;
  SourceState source = SourceState::CombinedSession;
  Point at;
  std::optional<uint32_t> button;
  std::optional<uint16_t> keycode;
  std::optional<bool> down;
  std::optional<uint64_t> flags;
  std::optional<int64_t> click_state;
  std::u16string units;
  std::optional<ScrollUnit> scroll_unit;
  int32_t wheel1 = 0, wheel2 = 0;
};

}  // namespace platform::events

namespace platform::sim {
namespace {

using namespace platform::events;
using platform::sim::get_or;

struct State {
  std::mutex mu;
  uint64_t generation = 0;  // of the world the "events" section was read from
  uint64_t seq = 0;
  std::vector<PostedEvent> log;
  std::string log_path;
  bool fail_sources = false;
  std::optional<int64_t> fail_after;
  std::atomic<int64_t> live{0};
};

State& state() {
  static State* s = new State;  // leaked: detached work may post late
  return *s;
}

// Re-reads the "events" section when the world was (re)loaded. Caller holds
// s.mu; the world's lock is taken after it, never the other way round.
void load_locked(State& s) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  if (s.generation == w.generation) return;
  s.generation = w.generation;
  s.seq = 0;
  s.log.clear();
  nlohmann::json ev = w.doc.value("events", nlohmann::json::object());
  if (!ev.is_object()) ev = nlohmann::json::object();
  s.log_path = get_or(ev, "log", std::string());
  s.fail_sources = get_or(ev, "fail_sources", false);
  s.fail_after.reset();
  if (ev.contains("fail_events_after") && ev["fail_events_after"].is_number_integer())
    s.fail_after = ev["fail_events_after"].get<int64_t>();
}

State& loaded() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  load_locked(s);
  return s;
}

// The pointer is the world's "cursor" (what screenshots draw); without one,
// the centre of the main display. Caller holds the world's lock.
Point cursor_locked(const nlohmann::json& doc) {
  auto c = doc.find("cursor");
  if (c != doc.end() && c->is_array() && c->size() == 2 && (*c)[0].is_number() && (*c)[1].is_number())
    return {(*c)[0].get<double>(), (*c)[1].get<double>()};
  auto ds = doc.find("displays");
  const nlohmann::json* main = nullptr;
  if (ds != doc.end() && ds->is_array()) {
    for (const auto& d : *ds)
      if (get_or(d, "main", false)) main = &d;
    if (!main && !ds->empty()) main = &ds->front();
  }
  if (main && main->is_object()) {
    auto f = main->value("frame", nlohmann::json());
    if (f.is_array() && f.size() == 4 && f[0].is_number() && f[2].is_number())
      return {f[0].get<double>() + f[2].get<double>() / 2, f[1].get<double>() + f[3].get<double>() / 2};
  }
  return {720, 450};
}

Point read_cursor() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  return cursor_locked(w.doc);
}

void write_cursor(Point at) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  w.doc["cursor"] = {at.x, at.y};
}

bool is_mouse(uint32_t t) { return (t >= kLeftMouseDown && t <= kRightMouseDragged) || (t >= 25 && t <= 27); }

std::string utf8_of(const std::u16string& units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    util::append_utf8(out, cp);
  }
  return out;
}

// A new event, or null when an injected failure says so.
Event make(Source src, uint32_t type) {
  auto& s = loaded();
  {
    std::lock_guard lock(s.mu);
    if (s.fail_after) {
      if (*s.fail_after <= 0) return nullptr;
      --*s.fail_after;
    }
  }
  auto* e = new EventObject;
  e->type = type;
  if (src) e->source = src->state;
  e->at = read_cursor();
  s.live.fetch_add(1);
  return e;
}

void post(std::optional<int32_t> pid, Event e) {
  if (!e) return;
  auto& s = loaded();
  PostedEvent rec;
  rec.pid = pid;
  rec.type = e->type;
  rec.source = e->source;
  rec.button = e->button;
  rec.x = e->at.x;
  rec.y = e->at.y;
  rec.keycode = e->keycode;
  rec.down = e->down;
  rec.flags = e->flags;
  rec.click_state = e->click_state;
  rec.units = e->units;
  rec.scroll_unit = e->scroll_unit;
  rec.wheel1 = e->wheel1;
  rec.wheel2 = e->wheel2;
  rec.time_ms = static_cast<int64_t>(util::unix_ms());
  {
    std::lock_guard lock(s.mu);
    rec.seq = ++s.seq;
    if (is_mouse(e->type)) write_cursor(e->at);
    s.log.push_back(rec);
    if (!s.log_path.empty()) {
      std::ofstream out(s.log_path, std::ios::app | std::ios::binary);
      out << util::dump(to_json(rec)) << '\n';
    }
  }
  if (e->type == kKeyDown && !e->units.empty()) ax_deliver_text(pid, utf8_of(e->units));
}

}  // namespace

std::string event_type_name(uint32_t type) {
  switch (type) {
    case kNull:
      return "null";
    case kLeftMouseDown:
      return "leftMouseDown";
    case kLeftMouseUp:
      return "leftMouseUp";
    case kRightMouseDown:
      return "rightMouseDown";
    case kRightMouseUp:
      return "rightMouseUp";
    case kMouseMoved:
      return "mouseMoved";
    case kLeftMouseDragged:
      return "leftMouseDragged";
    case kRightMouseDragged:
      return "rightMouseDragged";
    case kKeyDown:
      return "keyDown";
    case kKeyUp:
      return "keyUp";
    case kFlagsChanged:
      return "flagsChanged";
    case kScrollWheel:
      return "scrollWheel";
    case kOtherMouseDown:
      return "otherMouseDown";
    case kOtherMouseUp:
      return "otherMouseUp";
    case kOtherMouseDragged:
      return "otherMouseDragged";
  }
  return std::to_string(type);
}

nlohmann::ordered_json to_json(const PostedEvent& e) {
  using oj = nlohmann::ordered_json;
  auto opt = [](const auto& o) -> oj { return o ? oj(*o) : oj(nullptr); };
  oj j;
  j["seq"] = e.seq;
  j["to"] = e.pid ? oj(*e.pid) : oj("hid");
  j["type"] = event_type_name(e.type);
  j["source"] = e.source == SourceState::HIDSystem         ? "hid_system"
                : e.source == SourceState::CombinedSession ? "combined_session"
                                                           : "private";
  j["button"] = opt(e.button);
  j["x"] = e.x;
  j["y"] = e.y;
  j["key"] = opt(e.keycode);
  j["down"] = opt(e.down);
  j["flags"] = opt(e.flags);
  j["click_state"] = opt(e.click_state);
  oj units = oj::array();
  for (char16_t u : e.units) units.push_back(static_cast<uint32_t>(u));
  j["units"] = units;
  j["text"] = utf8_of(e.units);
  j["unit"] = e.scroll_unit ? oj(*e.scroll_unit == ScrollUnit::Line ? "line" : "pixel") : oj(nullptr);
  j["wheel1"] = e.wheel1;
  j["wheel2"] = e.wheel2;
  j["time_ms"] = e.time_ms;
  return j;
}

std::vector<PostedEvent> posted_events() {
  auto& s = loaded();
  std::lock_guard lock(s.mu);
  return s.log;
}

void clear_posted_events() {
  auto& s = loaded();
  std::lock_guard lock(s.mu);
  s.log.clear();
}

Point pointer() { return read_cursor(); }

void set_pointer(Point at) { write_cursor(at); }

void fail_event_sources(bool fail) {
  auto& s = loaded();
  std::lock_guard lock(s.mu);
  s.fail_sources = fail;
}

void fail_events_after(std::optional<int64_t> n) {
  auto& s = loaded();
  std::lock_guard lock(s.mu);
  s.fail_after = n;
}

int64_t live_event_objects() { return state().live.load(); }

void reset_events() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.generation = 0;
  load_locked(s);
}

}  // namespace platform::sim

namespace platform::events {

using sim::loaded;

Source source_create(SourceState st) {
  auto& s = loaded();
  {
    std::lock_guard lock(s.mu);
    if (s.fail_sources) return nullptr;
  }
  s.live.fetch_add(1);
  return new SourceObject{st};
}

void source_release(Source src) {
  if (!src) return;
  delete src;
  sim::state().live.fetch_sub(1);
}

Event create(Source src) { return sim::make(src, kNull); }

Event create_keyboard(Source src, uint16_t keycode, bool down) {
  Event e = sim::make(src, down ? kKeyDown : kKeyUp);
  if (!e) return nullptr;
  e->keycode = keycode;
  e->down = down;
  return e;
}

Event create_mouse(Source src, uint32_t type, Point at, uint32_t button) {
  Event e = sim::make(src, type);
  if (!e) return nullptr;
  e->at = at;
  e->button = button;
  return e;
}

Event create_scroll(Source src, ScrollUnit unit, uint32_t wheel_count, int32_t wheel1, int32_t wheel2) {
  Event e = sim::make(src, kScrollWheel);
  if (!e) return nullptr;
  e->scroll_unit = unit;
  e->wheel1 = wheel_count >= 1 ? wheel1 : 0;
  e->wheel2 = wheel_count >= 2 ? wheel2 : 0;
  return e;
}

void release(Event e) {
  if (!e) return;
  delete e;
  sim::state().live.fetch_sub(1);
}

Point location(Event e) { return e ? e->at : Point{}; }
void set_location(Event e, Point at) {
  if (e) e->at = at;
}
void set_flags(Event e, uint64_t flags) {
  if (e) e->flags = flags;
}
void set_integer_field(Event e, uint32_t field, int64_t value) {
  if (e && field == kFieldMouseClickState) e->click_state = value;
}
void keyboard_set_unicode(Event e, const char16_t* units, size_t len) {
  if (e) e->units.assign(units, len);
}

void post_hid(Event e) { sim::post(std::nullopt, e); }
void post_to_pid(int32_t pid, Event e) { sim::post(pid, e); }

}  // namespace platform::events
