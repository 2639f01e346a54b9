// Test view of the simulated Quartz events: what was posted, the pointer,
// failure injection and the count of live sources and events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/events.h"
#include "util/json.h"

namespace platform::sim {

struct PostedEvent {
  uint64_t seq = 0;            // 1, 2, … in post order, per process
  std::optional<int32_t> pid;  // absent: the HID event tap
  uint32_t type = 0;           // CGEventType
  events::SourceState source = events::SourceState::CombinedSession;
  std::optional<uint32_t> button;      // mouse events
  double x = 0, y = 0;                 // location
  std::optional<uint16_t> keycode;     // keyboard events
  std::optional<bool> down;            // keyboard events
  std::optional<uint64_t> flags;       // absent: never set, the source's flags apply
  std::optional<int64_t> click_state;  // absent: never set
  std::u16string units;                // keyboard Unicode string
  std::optional<events::ScrollUnit> scroll_unit;
  int32_t wheel1 = 0, wheel2 = 0;  // scroll deltas
  int64_t time_ms = 0;             // Unix milliseconds of the post
};

// The record as one JSON line of the world's event log.
nlohmann::ordered_json to_json(const PostedEvent& e);
// Short type name ("keyDown", "leftMouseDown", …).
std::string event_type_name(uint32_t type);

std::vector<PostedEvent> posted_events();
void clear_posted_events();

// Where the simulated pointer is: the world's "cursor", which posted mouse
// events move.
events::Point pointer();
void set_pointer(events::Point at);

// Failure injection: sources fail to create; after `n` more successful event
// creations every further one fails (nullopt: never).
void fail_event_sources(bool fail);
void fail_events_after(std::optional<int64_t> n);

// Sources and events created and not yet released.
int64_t live_event_objects();

// Forgets recorded events and injected failures and re-reads the world's
// "events" section (also done by itself whenever the world is reloaded).
void reset_events();

}  // namespace platform::sim
