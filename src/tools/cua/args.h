// The argument records of the `mac:` tools and the reader that fills them
// from a call's JSON arguments: an object (keys matched by name, unknown keys
// skipped) or a positional array in declaration order. Error texts are the
// wire's own and reach the model after "<tool>: ".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tools::cua::args {

using json = nlohmann::json;

// mac:type_text
struct TypeArgs {
  std::string text;
  std::optional<int32_t> target_pid;
};

// mac:ax_tree
struct AxTreeArgs {
  json target;  // a pid or a bundle id; any JSON, null included
  uint32_t depth = 3;
  bool verbose = false;
};

// mac:click_xy
struct ClickArgs {
  double x = 0;
  double y = 0;
  std::optional<std::string> button;
  std::optional<int32_t> target_pid;
};

// mac:app_state
struct LookArgs {
  std::string app;
  bool screenshot = true;
};

// mac:ax_click
struct AxClickArgs {
  json target;
  std::string path;
};

// mac:ax_set_value
struct AxSetArgs {
  json target;
  std::string path;
  std::string value;
};

// mac:web_tabs, mac:web_read, mac:web_act
struct WebWire {
  std::optional<std::string> browser;
  std::optional<uint32_t> window;
  std::optional<uint32_t> tab;
  std::optional<uint64_t> window_id;
  std::optional<uint64_t> tab_id;
  std::optional<std::string> action;
  std::optional<uint64_t> index;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::string> direction;
  std::optional<double> pages;
  std::optional<std::string> url;
  bool new_tab = true;
  bool real = false;
};

// mac:screenshot
struct ScreenshotArgs {
  std::optional<int32_t> display;
  std::optional<std::string> bundle_id;
  std::optional<int32_t> max_width;
  std::optional<double> quality;
};

// mac:applescript
struct ApplescriptArgs {
  std::string script;
  std::optional<uint64_t> timeout_ms;
};

// mac:act
struct ActWire {
  std::string app;
  std::string action;
  std::optional<uint64_t> index;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> to_x;
  std::optional<double> to_y;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::string> direction;
  std::optional<double> pages;
  std::optional<std::string> name;
  std::optional<std::string> button;
  std::optional<uint32_t> count;
  bool look = false;
};

// mac:focus_app
struct FocusAppArgs {
  std::string target;
};

// mac:key
struct KeyArgs {
  uint16_t keycode = 0;
  std::optional<std::string> modifiers;
  std::optional<int32_t> target_pid;
};

// Reads record R from `value`. The error is the bare reader text
// ("missing field `app`", "invalid type: null, expected a boolean", …).
template <class R>
std::expected<R, std::string> read(const json& value);

extern template std::expected<TypeArgs, std::string> read<TypeArgs>(const json&);
extern template std::expected<AxTreeArgs, std::string> read<AxTreeArgs>(const json&);
extern template std::expected<ClickArgs, std::string> read<ClickArgs>(const json&);
extern template std::expected<LookArgs, std::string> read<LookArgs>(const json&);
extern template std::expected<AxClickArgs, std::string> read<AxClickArgs>(const json&);
extern template std::expected<AxSetArgs, std::string> read<AxSetArgs>(const json&);
extern template std::expected<WebWire, std::string> read<WebWire>(const json&);
extern template std::expected<ScreenshotArgs, std::string> read<ScreenshotArgs>(const json&);
extern template std::expected<ApplescriptArgs, std::string> read<ApplescriptArgs>(const json&);
extern template std::expected<ActWire, std::string> read<ActWire>(const json&);
extern template std::expected<FocusAppArgs, std::string> read<FocusAppArgs>(const json&);
extern template std::expected<KeyArgs, std::string> read<KeyArgs>(const json&);

}  // namespace tools::cua::args
