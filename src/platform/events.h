// What the agent needs of Quartz Event Services (CGEvent…): event sources,
// keyboard, mouse and scroll events, and posting them to the HID event tap
// or to one process. Handles follow the Create/Release rule: every handle a
// create call returns is released exactly once by its owner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::events {

struct SourceObject;
struct EventObject;
using Source = SourceObject*;  // CGEventSourceRef
using Event = EventObject*;    // CGEventRef

enum class SourceState : int32_t {
  Private = -1,
  CombinedSession = 0,  // kCGEventSourceStateCombinedSessionState
  HIDSystem = 1,        // kCGEventSourceStateHIDSystemState
};

enum class ScrollUnit : uint32_t {
  Pixel = 0,  // kCGScrollEventUnitPixel
  Line = 1,   // kCGScrollEventUnitLine
};

// CGEventType values.
inline constexpr uint32_t kNull = 0;
inline constexpr uint32_t kLeftMouseDown = 1;
inline constexpr uint32_t kLeftMouseUp = 2;
inline constexpr uint32_t kRightMouseDown = 3;
inline constexpr uint32_t kRightMouseUp = 4;
inline constexpr uint32_t kMouseMoved = 5;
inline constexpr uint32_t kLeftMouseDragged = 6;
inline constexpr uint32_t kRightMouseDragged = 7;
inline constexpr uint32_t kKeyDown = 10;
inline constexpr uint32_t kKeyUp = 11;
inline constexpr uint32_t kFlagsChanged = 12;
inline constexpr uint32_t kScrollWheel = 22;
inline constexpr uint32_t kOtherMouseDown = 25;
inline constexpr uint32_t kOtherMouseUp = 26;
inline constexpr uint32_t kOtherMouseDragged = 27;

// CGEventField values used by the agent.
inline constexpr uint32_t kFieldMouseClickState = 1;  // kCGMouseEventClickState

struct Point {
  double x = 0;
  double y = 0;
};

// CGEventSourceCreate; null on failure.
Source source_create(SourceState state);
void source_release(Source source);

// CGEventCreate: a null event located at the pointer. Null on failure.
Event create(Source source);
// CGEventCreateKeyboardEvent.
Event create_keyboard(Source source, uint16_t keycode, bool down);
// CGEventCreateMouseEvent.
Event create_mouse(Source source, uint32_t type, Point at, uint32_t button);
// CGEventCreateScrollWheelEvent2 with up to two wheels (vertical first).
Event create_scroll(Source source, ScrollUnit unit, uint32_t wheel_count, int32_t wheel1, int32_t wheel2);
void release(Event event);

Point location(Event event);                                                // CGEventGetLocation
void set_location(Event event, Point at);                                   // CGEventSetLocation
void set_flags(Event event, uint64_t flags);                                // CGEventSetFlags
void set_integer_field(Event event, uint32_t field, int64_t value);         // CGEventSetIntegerValueField
void keyboard_set_unicode(Event event, const char16_t* units, size_t len);  // CGEventKeyboardSetUnicodeString

// CGEventPost to kCGHIDEventTap.
void post_hid(Event event);
// CGEventPostToPid.
void post_to_pid(int32_t pid, Event event);

}  // namespace platform::events
