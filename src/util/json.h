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

// Parses `text` as one JSON value; a discarded value when it does not parse,
// holds a raw NUL byte (nlohmann would end the input there) or nests deeper
// than `max_depth`. Stops at the first level too deep.
json parse_bounded(std::string_view text, size_t max_depth = kMaxJsonDepth);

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
