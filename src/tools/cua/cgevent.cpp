#include "tools/cua/cgevent.h"

#include <memory>

#include "platform/events.h"
#include "tools/cua/text.h"

namespace tools::cua::cgevent {
namespace ev = platform::events;

namespace {

std::unexpected<CGEventError> fail(CGEventError e) { return std::unexpected(std::move(e)); }

std::expected<SourcePtr, CGEventError> new_source() {
  SourcePtr s(ev::source_create(ev::SourceState::CombinedSession));
  if (!s) return fail({CGEventError::SourceFailed{}});
  return s;
}

void post(std::optional<int32_t> target, ev::Event e) {
  if (target) {
    ev::post_to_pid(*target, e);
  } else {
    ev::post_hid(e);
  }
}

}  // namespace

std::string CGEventError::text() const {
  struct Visitor {
    std::string operator()(const SourceFailed&) const {
      return "failed to create CGEventSource (low memory or sandboxed?)";
    }
    std::string operator()(const EventFailed&) const { return "failed to create CGEvent"; }
    std::string operator()(const UnknownButton& b) const {
      return "unknown mouse button '" + b.name + "' — use left/right/center";
    }
    std::string operator()(const UnknownModifier& m) const {
      return "unknown modifier '" + m.name + "' — use cmd/shift/opt/alt/ctrl/fn";
    }
  };
  return std::visit(Visitor{}, v);
}

std::expected<MouseButton, CGEventError> MouseButton::parse(std::string_view name) {
  std::string lower = util::ascii_lower(name);
  if (lower.empty() || lower == "left") return MouseButton{Left};
  if (lower == "right") return MouseButton{Right};
  if (lower == "center" || lower == "middle") return MouseButton{Center};
  return fail({CGEventError::UnknownButton{lower}});
}

uint32_t MouseButton::number() const { return v == Left ? 0 : v == Right ? 1 : 2; }
uint32_t MouseButton::down_type() const {
  return v == Left ? ev::kLeftMouseDown : v == Right ? ev::kRightMouseDown : ev::kOtherMouseDown;
}
uint32_t MouseButton::up_type() const {
  return v == Left ? ev::kLeftMouseUp : v == Right ? ev::kRightMouseUp : ev::kOtherMouseUp;
}

std::expected<uint64_t, CGEventError> parse_modifiers(std::string_view list) {
  uint64_t flags = 0;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    auto piece = text::trim(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) {
      std::string name = util::ascii_lower(piece);
      if (name == "cmd" || name == "command" || name == "meta") {
        flags |= kFlagCommand;
      } else if (name == "shift") {
        flags |= kFlagShift;
      } else if (name == "ctrl" || name == "control") {
        flags |= kFlagControl;
      } else if (name == "opt" || name == "alt" || name == "option") {
        flags |= kFlagAlternate;
      } else if (name == "fn" || name == "function") {
        flags |= kFlagSecondaryFn;
      } else {
        return fail({CGEventError::UnknownModifier{name}});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return flags;
}

std::expected<void, CGEventError> key(uint16_t keycode, uint64_t flags, std::optional<int32_t> target) {
  auto src = new_source();
  if (!src) return std::unexpected(src.error());
  EventPtr down(ev::create_keyboard(src->get(), keycode, true));
  if (down && flags != 0) ev::set_flags(down.get(), flags);
  EventPtr up(ev::create_keyboard(src->get(), keycode, false));
  if (up && flags != 0) ev::set_flags(up.get(), flags);
  if (!down || !up) return fail({CGEventError::EventFailed{}});
  post(target, down.get());
  post(target, up.get());
  return {};
}

std::expected<void, CGEventError> click(MouseButton button, std::optional<int32_t> target, double x, double y) {
  auto src = new_source();
  if (!src) return std::unexpected(src.error());
  ev::Point at{x, y};
  EventPtr down(ev::create_mouse(src->get(), button.down_type(), at, button.number()));
  EventPtr up(ev::create_mouse(src->get(), button.up_type(), at, button.number()));
  if (!down || !up) return fail({CGEventError::EventFailed{}});
  post(target, down.get());
  post(target, up.get());
  return {};
}

std::expected<void, CGEventError> type_text(std::string_view input, std::optional<int32_t> target) {
  if (input.empty()) return {};
  auto src = new_source();
  if (!src) return std::unexpected(src.error());
  size_t i = 0;
  while (i < input.size()) {
    char32_t cp = util::next_scalar(input, i);
    char16_t units[2];
    size_t n = 1;
    if (cp >= 0x10000) {
      units[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      n = 2;
    } else {
      units[0] = static_cast<char16_t>(cp);
    }
    EventPtr down(ev::create_keyboard(src->get(), 0, true));
    if (!down) return fail({CGEventError::EventFailed{}});
    ev::keyboard_set_unicode(down.get(), units, n);
    EventPtr up(ev::create_keyboard(src->get(), 0, false));
    if (!up) return fail({CGEventError::EventFailed{}});
    ev::keyboard_set_unicode(up.get(), units, n);
    post(target, down.get());
    post(target, up.get());
  }
  return {};
}

}  // namespace tools::cua::cgevent
