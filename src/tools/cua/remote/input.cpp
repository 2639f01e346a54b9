// The phone's pointer and keyboard messages as synthetic events. Pointer
// events and system chords go to the HID event tap, each with a source of
// its own; other keys and text go to the frontmost app.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "platform/events.h"
#include "screen_capture/screen_capture.h"
#include "tools/cua/cgevent.h"
#include "tools/cua/keys.h"
#include "tools/cua/remote/remote.h"
#include "tools/cua/text.h"
#include "util/text.h"

namespace tools::cua::remote {
namespace {

namespace ev = platform::events;

// Chords the system itself answers (Spaces, the app switcher, Mission
// Control, Spotlight): they go to the HID tap, never to an app.
constexpr std::array<std::string_view, 10> kSystemChords = {
    "f11",       "fn+f11",    "cmd+f3",     "cmd+tab",   "ctrl+up",
    "ctrl+down", "ctrl+left", "ctrl+right", "cmd+space", "cmd+shift+tab",
};

// Characters typed between two looks at the stop conditions.
constexpr size_t kTypePiece = 256;

using cgevent::EventPtr;
using cgevent::SourcePtr;

// One mouse event at `at` on a fresh HID-system source; skipped silently
// when the source or the event cannot be made.
void post_mouse(uint32_t type, uint32_t button, double x, double y, std::optional<int64_t> click_state) {
  SourcePtr src(ev::source_create(ev::SourceState::HIDSystem));
  if (!src) return;
  EventPtr e(ev::create_mouse(src.get(), type, {x, y}, button));
  if (!e) return;
  if (click_state) ev::set_integer_field(e.get(), ev::kFieldMouseClickState, *click_state);
  ev::post_hid(e.get());
}

void post_key(uint16_t key, bool down, uint64_t flags) {
  SourcePtr src(ev::source_create(ev::SourceState::HIDSystem));
  if (!src) return;
  EventPtr e(ev::create_keyboard(src.get(), key, down));
  if (!e) return;
  if (flags != 0) ev::set_flags(e.get(), flags);
  ev::post_hid(e.get());
}

std::optional<ev::Point> point(const json& m, const platform::Rect& d) {
  auto x = m.find("x"), y = m.find("y");
  if (x == m.end() || y == m.end() || !x->is_number() || !y->is_number()) return std::nullopt;
  return ev::Point{d.x + d.w * std::clamp(x->get<double>(), 0.0, 1.0),
                   d.y + d.h * std::clamp(y->get<double>(), 0.0, 1.0)};
}

bool right_button(const json& m) {
  auto b = m.find("b");
  return b != m.end() && b->is_string() && b->get_ref<const std::string&>() == "r";
}

int64_t click_count(const json& m) {
  auto k = m.find("k");
  if (k == m.end() || !k->is_number_integer()) return 1;
  if (k->is_number_unsigned()) {
    uint64_t u = k->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 1 : std::clamp<uint64_t>(u, 1, 3);
  }
  return std::clamp<int64_t>(k->get<int64_t>(), 1, 3);
}

int32_t wheel(const json& m, std::string_view key) {
  constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  auto v = m.find(key);
  if (v == m.end() || !v->is_number()) return 0;
  if (v->is_number_unsigned())
    return v->get<uint64_t>() > static_cast<uint64_t>(hi) ? static_cast<int32_t>(hi)
                                                          : static_cast<int32_t>(v->get<uint64_t>());
  if (v->is_number_integer()) return static_cast<int32_t>(std::clamp<int64_t>(v->get<int64_t>(), lo, hi));
  double d = v->get<double>();
  if (std::isnan(d)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(d), lo, hi));  // half away from zero
}

// Lower-cased with every white-space character removed.
std::string normalised(std::string_view chord) {
  std::string lower = util::lower(chord), out;
  size_t i = 0;
  while (i < lower.size()) {
    size_t from = i;
    char32_t cp = util::next_scalar(lower, i);
    if (!text::is_space(cp)) out.append(lower, from, i - from);
  }
  return out;
}

std::optional<int32_t> front_target() {
  int32_t pid = mac_front_pid();
  return pid > 0 ? std::optional<int32_t>(pid) : std::nullopt;
}

}  // namespace

void release_held(PointerState& p) {
  if (p.left_held) post_mouse(ev::kLeftMouseUp, 0, p.x, p.y, 1);
  if (p.right_held) post_mouse(ev::kRightMouseUp, 1, p.x, p.y, 1);
  p.left_held = p.right_held = false;
}

void apply(const json& m, PointerState& p, const platform::Rect& display, const std::function<bool()>& go_on) {
  if (!m.is_object()) return;
  auto t_it = m.find("t");
  if (t_it == m.end() || !t_it->is_string()) return;
  const std::string& t = t_it->get_ref<const std::string&>();

  if (t == "move") {
    auto at = point(m, display);
    if (!at) return;
    p.x = at->x;
    p.y = at->y;
    if (p.left_held) {
      post_mouse(ev::kLeftMouseDragged, 0, p.x, p.y, std::nullopt);
    } else if (p.right_held) {
      post_mouse(ev::kRightMouseDragged, 1, p.x, p.y, std::nullopt);
    } else {
      post_mouse(ev::kMouseMoved, 0, p.x, p.y, std::nullopt);
    }
  } else if (t == "down" || t == "up") {
    if (auto at = point(m, display)) {
      p.x = at->x;
      p.y = at->y;
    }
    bool right = right_button(m), down = t == "down";
    (right ? p.right_held : p.left_held) = down;
    uint32_t type =
        right ? (down ? ev::kRightMouseDown : ev::kRightMouseUp) : (down ? ev::kLeftMouseDown : ev::kLeftMouseUp);
    post_mouse(type, right ? 1 : 0, p.x, p.y, 1);
  } else if (t == "click") {
    if (auto at = point(m, display)) {
      p.x = at->x;
      p.y = at->y;
      post_mouse(ev::kMouseMoved, 0, p.x, p.y, std::nullopt);
    }
    bool right = right_button(m);
    int64_t count = click_count(m);
    post_mouse(right ? ev::kRightMouseDown : ev::kLeftMouseDown, right ? 1 : 0, p.x, p.y, count);
    post_mouse(right ? ev::kRightMouseUp : ev::kLeftMouseUp, right ? 1 : 0, p.x, p.y, count);
  } else if (t == "scroll") {
    SourcePtr src(ev::source_create(ev::SourceState::HIDSystem));
    if (!src) return;
    EventPtr e(ev::create_scroll(src.get(), ev::ScrollUnit::Pixel, 2, wheel(m, "dy"), wheel(m, "dx")));
    if (e) ev::post_hid(e.get());
  } else if (t == "key") {
    auto k = m.find("k");
    if (k == m.end() || !k->is_string()) return;
    const std::string& text = k->get_ref<const std::string&>();
    auto chord = keys::chord(text);
    if (!chord) return;
    std::string norm = normalised(text);
    if (std::find(kSystemChords.begin(), kSystemChords.end(), norm) != kSystemChords.end()) {
      post_key(chord->key, true, chord->flags);
      post_key(chord->key, false, chord->flags);
    } else {
      (void)cgevent::key(chord->key, chord->flags, front_target());
    }
  } else if (t == "text") {
    auto s = m.find("s");
    if (s == m.end() || !s->is_string()) return;
    std::string_view text = s->get_ref<const std::string&>();
    auto target = front_target();
    // A piece at a time, so a stop or Esc cuts a long text short.
    size_t at = 0;
    while (at < text.size()) {
      if (go_on && !go_on()) return;
      size_t end = at;
      for (size_t n = 0; n < kTypePiece && end < text.size(); ++n) util::next_scalar(text, end);
      (void)cgevent::type_text(text.substr(at, end - at), target);
      at = end;
    }
  } else if (t == "keyframe") {
    mac_stream_keyframe();
  }
}

}  // namespace tools::cua::remote
