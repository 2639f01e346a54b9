// The "look" half of the look-and-act tools: an app's front window, its other
// windows and its menu bar as a compact numbered text for the model. Every
// numbered element is remembered in seen_elements() so `act` can name it by number.
// Blocking; runs on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/types.h"
#include "tools/cua/ax.h"
#include "tools/cua/state/state.h"

namespace tools::cua::state {

// One read: the chosen window's frame (screen points) and the rendered text.
struct Look {
  std::optional<ax::Rect> frame;
  std::string text;
};

// Part of the last line of a read that ran out of time; the settle loop
// stops at once when it sees it.
inline constexpr std::string_view kSlowMark = "回得很慢";

// Folds every run of white space into one space, trims the ends, and cuts
// a result longer than `n` Unicode scalar values to n of them plus "…".
std::string clip(std::string_view text, size_t n);

// The first of AXTitle, AXDescription, AXLabel, AXPlaceholderValue, AXHelp
// that is a non-blank string, as read (untrimmed).
std::optional<std::string> label_of(const ax::AxRef& e);

// Reads the app and replaces its numbered elements in seen_elements() (keeping the
// last screenshot frame). Fails only without the Accessibility permission
// or without an application element.
std::expected<Look, ToolError> read(const AppHit& app);

}  // namespace tools::cua::state
