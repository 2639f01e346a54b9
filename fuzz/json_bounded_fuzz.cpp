// The bounded JSON reader (relay texts, tool-call arguments, Codex lines): on
// any text, with limits the first byte picks (small, so that both are
// reached), it accepts exactly what the library parses within the depth and
// the value count, and builds the library's value.
#include <algorithm>

#include "fuzz.h"
#include "util/json.h"

namespace {

using util::json;

// What a text holds: its values (keys not counted) and its deepest nesting.
struct Count : nlohmann::json_sax<json> {
  size_t values = 0, depth = 0, deepest = 0;

  bool value() { return ++values, true; }
  bool open() {
    deepest = std::max(deepest, ++depth);
    return value();
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max_depth = 1 + (data[0] & 7), max_values = 1 + (data[0] >> 3);
  std::string_view text = fuzz_text(data + 1, size - 1);
  json got = util::parse_bounded(text, max_depth, max_values);
  Count count;
  bool parses = text.find('\0') == std::string_view::npos && json::sax_parse(text.begin(), text.end(), &count);
  bool within = parses && count.deepest <= max_depth && count.values <= max_values;
  FUZZ_CHECK(got.is_discarded() != within);
  if (within) FUZZ_CHECK(got == json::parse(text));
  return 0;
}
