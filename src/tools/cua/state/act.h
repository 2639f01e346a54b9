// The "act" half of the look-and-act tools: one action on an element named
// by its number from the last read, or at a pixel of the last window
// screenshot; guards for irreversible actions; then the app is read again
// once it has settled. Also the pointer and key helpers the page actions
// share. Blocking; runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/types.h"
#include "tools/cua/args.h"
#include "tools/cua/ax.h"
#include "tools/cua/state/snapshot.h"
#include "tools/cua/state/state.h"

namespace tools::cua::state {

// The largest click count an act call asks for: a triple click is the
// largest that means anything on a Mac.
inline constexpr uint32_t kMaxClickCount = 3;

enum class Button : uint8_t { Left, Right };

struct ActArgs {
  std::string action;  // lower-cased
  std::optional<uint64_t> index;
  std::optional<double> x, y, to_x, to_y;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::string> direction;  // lower-cased
  std::optional<double> pages;
  std::optional<std::string> name;
  Button button = Button::Left;
  uint32_t count = 1;
};

// From the wire record: "r"/"right" (case counts) is the right button;
// count defaults to 1 and is clamped to kMaxClickCount.
ActArgs act_args(const args::ActWire& wire);

struct Acted {
  std::string did;
  Look look;  // the settled read
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The words that make an action sensitive, and the messaging apps, in their order.
const std::vector<std::string_view>& sensitive_words();
const std::vector<std::string_view>& messaging_apps();

std::expected<Acted, ToolError> act(const AppHit& app, const ActArgs& a, const std::vector<std::string>& grants);

// A pixel of the pid's last window screenshot in screen points; the image's
// far edges are inside.
std::expected<Point, ToolError> to_screen(int32_t pid, double x, double y);
std::expected<Point, ToolError> center(const ax::AxRef& e);
// Fronts the app, clicks `count` times (at least once) through the HID tap,
// then puts the pointer back where it was.
std::expected<void, ToolError> click_at(int32_t pid, Button button, uint32_t count, Point at);
// click_at without the fronting, for a caller that fronted the app itself
// and checked the point since.
std::expected<void, ToolError> click_in_front(Button button, uint32_t count, Point at);
std::expected<void, ToolError> drag(int32_t pid, Point from, Point to);
std::expected<void, ToolError> key_to(int32_t pid, std::string_view chord);
// Whether "computer_use_sensitive" was granted: irreversible actions need no asking.
bool sensitive_granted(const std::vector<std::string>& grants);
// The sensitive-action refusal unless it was granted.
std::expected<void, ToolError> needs_ok(const AppHit& app, std::string_view what,
                                        const std::vector<std::string>& grants);
// The label (or value) of a sensitive target, clipped to 30; nullopt otherwise.
std::optional<std::string> sensitive_label(const ax::AxRef& e);
std::string ax_action_name(std::string_view verb);
// Whether a key text sends a message in a messaging app: it ends with
// "return"/"enter", or it parses to the Return or keypad-Enter key.
bool is_send_key(std::string_view key);

}  // namespace tools::cua::state
