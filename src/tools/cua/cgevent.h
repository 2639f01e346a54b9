// Synthetic mouse and keyboard input: button and modifier names, key
// presses, clicks and typed text as Quartz events, posted to one process or
// to the HID event tap. Each posting call makes its own event source.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/events.h"

namespace tools::cua::cgevent {

// Event sources and events owned by the code that made them.
struct SourceRelease {
  void operator()(platform::events::SourceObject* s) const { platform::events::source_release(s); }
};
struct EventRelease {
  void operator()(platform::events::EventObject* e) const { platform::events::release(e); }
};
using SourcePtr = std::unique_ptr<platform::events::SourceObject, SourceRelease>;
using EventPtr = std::unique_ptr<platform::events::EventObject, EventRelease>;

// Quartz event flag masks.
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagAlternate = 0x80000;  // Option
inline constexpr uint64_t kFlagCommand = 0x100000;
inline constexpr uint64_t kFlagSecondaryFn = 0x800000;

struct CGEventError {
  struct SourceFailed {};
  struct EventFailed {};
  struct UnknownButton {
    std::string name;  // lower-cased
  };
  struct UnknownModifier {
    std::string name;  // lower-cased and trimmed
  };
  std::variant<SourceFailed, EventFailed, UnknownButton, UnknownModifier> v;

  std::string text() const;
};

struct MouseButton {
  enum Value : uint8_t { Left, Right, Center } v = Left;

  // "" and "left", "right", "center"/"middle" (ASCII case ignored, nothing trimmed).
  static std::expected<MouseButton, CGEventError> parse(std::string_view name);
  uint32_t number() const;     // Quartz mouse-button number
  uint32_t down_type() const;  // CGEventType of the press
  uint32_t up_type() const;    // CGEventType of the release
  bool operator==(const MouseButton&) const = default;
};

// "cmd,shift" → flags; blank pieces skipped; the first unknown name fails.
std::expected<uint64_t, CGEventError> parse_modifiers(std::string_view list);

// Key down and up with `flags` (0: the source's own flags), all or nothing.
std::expected<void, CGEventError> key(uint16_t keycode, uint64_t flags, std::optional<int32_t> target);
// Button down and up at (x, y), all or nothing.
std::expected<void, CGEventError> click(MouseButton button, std::optional<int32_t> target, double x, double y);
// One key-down/up pair per Unicode scalar value; stops at the first event
// that cannot be made (what was posted before stays typed).
std::expected<void, CGEventError> type_text(std::string_view text, std::optional<int32_t> target);

}  // namespace tools::cua::cgevent
