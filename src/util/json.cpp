#include "util/json.h"

namespace util {
namespace {

// nlohmann's own tree builder with a depth count in front of it.
struct BoundedBuilder : nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  size_t depth = 0, max_depth;

  BoundedBuilder(json& out, size_t max) : Base(out, false), max_depth(max) {}

  bool start_object(std::size_t n) { return ++depth <= max_depth && Base::start_object(n); }
  bool start_array(std::size_t n) { return ++depth <= max_depth && Base::start_array(n); }
  bool end_object() { return --depth, Base::end_object(); }
  bool end_array() { return --depth, Base::end_array(); }
};

}  // namespace

json parse_bounded(std::string_view text, size_t max_depth) {
  json out;
  BoundedBuilder builder(out, max_depth);
  if (!json::sax_parse(text.data(), text.data() + text.size(), &builder) || builder.is_errored())
    return json(json::value_t::discarded);
  return out;
}

}  // namespace util
