#include "util/json_record.h"

#include <charconv>

#include "util/text.h"

namespace util::json_record {
namespace {

// Thrown out of the parser when the document nests too deep.
struct TooDeep {};

struct Frame {
  bool object;
  std::string pointer;
  std::set<std::string> keys;
  std::string key;
  size_t index = 0;
};

}  // namespace

std::string float_text(double d) {
  // Shortest round-trip digits, then laid out the way the JSON reader prints
  // them: plain decimals for moderate exponents, "1e20" style beyond.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (s == "inf" || s == "-inf") return std::string(s == "inf" ? "inf" : "-inf");
  if (s.find("nan") != std::string_view::npos) return "NaN";
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  int len = static_cast<int>(digits.size());
  int k = exp10 - (len - 1);  // value = digits × 10^k
  int kk = len + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (len == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const json& v, Style style) {
  bool reader = style == Style::Reader;
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + (reader ? float_text(v.get<double>()) : v.dump()) + "`";
    case json::value_t::string:
      return "string " + (reader ? util::quoted(v.get_ref<const std::string&>()) : dump(v));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return reader ? "unknown" : "value";
  }
}

std::string member_pointer(const std::string& pointer, std::string_view key) {
  std::string out = pointer + "/";
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

Result<Doc> parse(std::string_view text) {
  Doc doc;
  std::vector<Frame> stack;
  auto child_pointer = [&]() -> std::string {
    if (stack.empty()) return "";
    auto& top = stack.back();
    return top.object ? member_pointer(top.pointer, top.key) : top.pointer + "/" + std::to_string(top.index);
  };
  auto element_done = [&] {
    if (!stack.empty() && !stack.back().object) ++stack.back().index;
  };
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Each level copies its parent's pointer: unbounded depth would cost
        // time and memory quadratic in it.
        if (stack.size() >= kMaxJsonDepth) throw TooDeep{};
        stack.push_back({ev == json::parse_event_t::object_start, child_pointer(), {}, {}, 0});
        break;
      case json::parse_event_t::key: {
        auto& top = stack.back();
        top.key = parsed.get<std::string>();
        if (!top.keys.insert(top.key).second) doc.duplicates.emplace(top.pointer, top.key);
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        stack.pop_back();
        element_done();
        break;
      case json::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  };
  try {
    doc.value = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    return fail(e.what());
  } catch (const TooDeep&) {
    return fail("recursion limit exceeded");
  }
  return doc;
}

Result<std::vector<Value>> read(const Doc& doc, const std::string& pointer, std::string_view record,
                                std::span<const Field> fields) {
  const json* at = nullptr;
  try {
    at = &doc.value.at(json::json_pointer(pointer));
  } catch (const json::exception&) {
    return fail("missing value at " + pointer);
  }
  std::vector<Value> out(fields.size());
  if (at->is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string name(fields[i].name);
      if (doc.duplicates.contains({pointer, name})) return fail("duplicate field `" + name + "`");
      auto it = at->find(name);
      if (it != at->end()) out[i] = {&*it, member_pointer(pointer, name)};
    }
  } else if (at->is_array()) {
    if (at->size() != fields.size())
      return fail("invalid length " + std::to_string(at->size()) + ", expected struct " + std::string(record) +
                  " with " + std::to_string(fields.size()) + " elements");
    for (size_t i = 0; i < fields.size(); ++i) out[i] = {&(*at)[i], pointer + "/" + std::to_string(i)};
  } else {
    return fail("invalid type: " + describe(*at) + ", expected struct " + std::string(record));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    auto& v = out[i];
    if (!v.value) {
      if (f.kind == Kind::String || f.kind == Kind::Map || f.kind == Kind::Record)
        return fail("missing field `" + std::string(f.name) + "`");
      continue;
    }
    if (f.kind == Kind::OptionalString && v.value->is_null()) {
      v.value = nullptr;
      continue;
    }
    if (f.kind == Kind::Map) {
      if (!v.value->is_object()) return fail("invalid type: " + describe(*v.value) + ", expected a map");
    } else if (f.kind == Kind::Record) {
      if (!v.value->is_object() && !v.value->is_array())
        return fail("invalid type: " + describe(*v.value) + ", expected a record");
    } else if (!v.value->is_string()) {
      return fail("invalid type: " + describe(*v.value) + ", expected a string");
    }
  }
  return out;
}

}  // namespace util::json_record
