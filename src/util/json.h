// JSON conventions: records keep their declared key order (ordered_json),
// values built at run time sort their keys (json). Dumps never throw on
// invalid UTF-8: it is replaced by U+FFFD so no frame is ever lost.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace util {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

template <class J>
std::string dump(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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
