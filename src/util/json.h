// JSON conventions: records keep their declared key order (ordered_json),
// values built at run time sort their keys (json). Dumps never throw on
// invalid UTF-8: it is replaced by U+FFFD so no frame is ever lost.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace util {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

template <class J>
std::string dump(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends what dump() writes for `value` (or for the text `s`) to `out`,
// without a text of its own in between.
void dump_append(std::string& out, const json& value);
void append_json_string(std::string& out, std::string_view s);

// How deep arrays and objects may nest in JSON from outside: the value itself
// is level 1. Deeper values are refused before they are built, because
// writing or copying one recurses once per level.
inline constexpr size_t kMaxJsonDepth = 127;

// How many values (scalars, arrays and objects, the outermost included; keys
// are not counted) JSON from outside may hold. A small text can stand for
// many values, each costing some 30 times its text once built: "{}," is 3
// bytes and an object of about 80. This bound keeps a tree near 100 MB.
inline constexpr size_t kMaxJsonValues = size_t{1} << 20;

// Parses `text` as one JSON value; a discarded value when it does not parse,
// holds a raw NUL byte (nlohmann would end the input there), nests deeper
// than `max_depth` or holds more than `max_values` values. Stops at the first
// level too deep or the first value too many, before building it.
json parse_bounded(std::string_view text, size_t max_depth = kMaxJsonDepth, size_t max_values = kMaxJsonValues);

// A parse or type error's message without nlohmann's "[json.exception.…] " prefix.
inline std::string json_error_text(const std::exception& e) {
  std::string what = e.what();
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

}  // namespace util
