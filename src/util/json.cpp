#include "util/json.h"

namespace util {
namespace {

// nlohmann's own tree builder with a depth and a value count in front of it.
struct BoundedBuilder : nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  size_t depth = 0, max_depth;
  size_t values = 0, max_values;

  BoundedBuilder(json& out, size_t depth_limit, size_t value_limit)
      : Base(out, false), max_depth(depth_limit), max_values(value_limit) {}

  bool one_more() { return ++values <= max_values; }
  bool null() { return one_more() && Base::null(); }
  bool boolean(bool b) { return one_more() && Base::boolean(b); }
  bool number_integer(json::number_integer_t n) { return one_more() && Base::number_integer(n); }
  bool number_unsigned(json::number_unsigned_t n) { return one_more() && Base::number_unsigned(n); }
  bool number_float(json::number_float_t n, const json::string_t& s) { return one_more() && Base::number_float(n, s); }
  bool string(json::string_t& s) { return one_more() && Base::string(s); }
  bool binary(json::binary_t& b) { return one_more() && Base::binary(b); }
  bool start_object(std::size_t n) { return one_more() && ++depth <= max_depth && Base::start_object(n); }
  bool start_array(std::size_t n) { return one_more() && ++depth <= max_depth && Base::start_array(n); }
  bool end_object() { return --depth, Base::end_object(); }
  bool end_array() { return --depth, Base::end_array(); }
};

}  // namespace

void dump_append(std::string& out, const json& value) {
  nlohmann::detail::serializer<json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                       json::error_handler_t::replace);
  s.dump(value, false, false, 0);
}

void append_json_string(std::string& out, std::string_view text) {
  // Printable ASCII without quotes or backslashes stands as it is; anything
  // else takes the serializer's escapes and its U+FFFD for invalid UTF-8.
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return dump_append(out, json(text));
  }
  out += '"';
  out += text;
  out += '"';
}

json parse_bounded(std::string_view text, size_t max_depth, size_t max_values) {
  if (text.find('\0') != std::string_view::npos) return json(json::value_t::discarded);
  json out;
  BoundedBuilder builder(out, max_depth, max_values);
  if (!json::sax_parse(text.data(), text.data() + text.size(), &builder) || builder.is_errored())
    return json(json::value_t::discarded);
  return out;
}

}  // namespace util
