#include "frame/frame.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "util/json.h"
#include "util/json_record.h"

namespace frame {
namespace {

// The frame itself is level 1; a 128th level of arrays or objects is refused.
constexpr size_t kMaxDepth = util::kMaxJsonDepth;

std::string where(std::string_view text, size_t byte) {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + util::json_record::describe(v) + ", expected " + std::string(expected);
}

// SAX handler: keeps the frame's own keys (order and repeats intact) or its
// positional elements, and builds every nested value as a plain JSON value.
struct Reader {
  enum class Top { None, Object, Array, Scalar };
  Top top = Top::None;
  std::vector<std::pair<std::string, json>> entries;  // top-level object, as written
  std::vector<json> elements;                         // top-level array
  json scalar;
  std::vector<json*> open;  // nested containers being filled
  std::string pending_key;  // of the innermost nested object
  size_t depth = 0;
  size_t values = 0;
  std::string error;

  // A frame of millions of tiny values costs far more memory than its
  // text: it is refused at the first value past the bound. Every value below
  // the frame counts, its own members and elements as well as what they
  // hold; the tool-call shortcut counts the same.
  bool one_more() {
    if (++values <= util::kMaxJsonValues) return true;
    error = "too many values";
    return false;
  }
  bool add(json v) { return (depth == 0 || one_more()) && (place(std::move(v)), true); }

  json* place(json v) {
    if (open.empty()) {
      if (top == Top::Object) {
        entries.back().second = std::move(v);
        return &entries.back().second;
      }
      if (top == Top::Array) {
        elements.push_back(std::move(v));
        return &elements.back();
      }
      top = Top::Scalar;
      scalar = std::move(v);
      return &scalar;
    }
    json* parent = open.back();
    if (parent->is_object()) {
      json& slot = (*parent)[pending_key];  // a repeated key inside a value: the last one wins
      slot = std::move(v);
      return &slot;
    }
    parent->push_back(std::move(v));
    return &parent->back();
  }

  bool enter(json container, bool is_object) {
    if (depth > 0 && !one_more()) return false;
    if (++depth > kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    if (depth == 1) {
      top = is_object ? Top::Object : Top::Array;
      return true;
    }
    open.push_back(place(std::move(container)));
    return true;
  }
  bool leave() {
    if (depth-- > 1) open.pop_back();
    return true;
  }

  bool null() { return add(nullptr); }
  bool boolean(bool b) { return add(b); }
  bool number_integer(json::number_integer_t n) { return add(n); }
  bool number_unsigned(json::number_unsigned_t n) { return add(n); }
  bool number_float(json::number_float_t n, const std::string&) { return add(n); }
  bool string(std::string& s) { return add(std::move(s)); }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return enter(json::object(), true); }
  bool key(std::string& k) {
    if (open.empty()) {
      entries.emplace_back(std::move(k), json());
    } else {
      pending_key = std::move(k);
    }
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(json::array(), false); }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }
};

// Field conversions: an error text, or nothing when the value was taken.
using Problem = std::optional<std::string>;

Problem take_string(json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = std::move(v.get_ref<std::string&>());
  return std::nullopt;
}

Problem take_opt_string(json& v, std::optional<std::string>& out) {
  if (v.is_null()) return out.reset(), std::nullopt;
  out.emplace();
  return take_string(v, *out);
}

Problem take_u64(json& v, uint64_t& out) {
  if (v.is_number_unsigned()) return out = v.get<uint64_t>(), std::nullopt;
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0) return "invalid value: integer `" + std::to_string(n) + "`, expected u64";
    return out = static_cast<uint64_t>(n), std::nullopt;
  }
  return invalid_type(v, "u64");
}

Problem take_opt_u64(json& v, std::optional<uint64_t>& out) {
  if (v.is_null()) return out.reset(), std::nullopt;
  out.emplace();
  return take_u64(v, *out);
}

Problem take_opt_i64(json& v, std::optional<int64_t>& out) {
  if (v.is_null()) return out.reset(), std::nullopt;
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return "invalid value: integer `" + std::to_string(n) + "`, expected i64";
    }
    return out = static_cast<int64_t>(n), std::nullopt;
  }
  if (v.is_number_integer()) return out = v.get<int64_t>(), std::nullopt;
  return invalid_type(v, "i64");
}

Problem take_paths(json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (auto& e : v) {
    out.emplace_back();
    if (auto p = take_string(e, out.back())) return p;
  }
  return std::nullopt;
}

// One variant's fields in declared order, with the required ones marked.
template <size_t N>
struct Fields {
  std::string_view variant;  // "ToolCall"
  std::array<std::string_view, N> names;
  std::array<bool, N> required;
};

// Fills a variant from its held keys (object form) or from its positional
// elements; `set(i, value)` converts field i. Duplicate and missing fields
// are reported by name; unknown keys are skipped whatever they hold.
template <size_t N, class Set>
Problem fill_from_object(const Fields<N>& f, std::vector<std::pair<std::string, json>>& held, Set&& set) {
  std::array<bool, N> seen{};
  for (auto& [k, v] : held) {
    for (size_t i = 0; i < N; ++i) {
      if (k != f.names[i]) continue;
      if (seen[i]) return "duplicate field `" + std::string(k) + "`";
      seen[i] = true;
      if (auto p = set(i, v)) return p;
      break;
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (f.required[i] && !seen[i]) return "missing field `" + std::string(f.names[i]) + "`";
  }
  return std::nullopt;
}

template <size_t N>
std::string expected_elements(const Fields<N>& f) {
  return "struct variant InboundFrame::" + std::string(f.variant) + " with " + std::to_string(N) +
         (N == 1 ? " element" : " elements");
}

template <size_t N, class Set>
Problem fill_from_array(const Fields<N>& f, std::vector<json>& elements, Set&& set) {
  size_t given = elements.size() - 1;  // after the tag
  if (given > N) return "invalid length " + std::to_string(given) + ", expected " + expected_elements(f);
  for (size_t i = 0; i < given; ++i) {
    if (auto p = set(i, elements[i + 1])) return p;
  }
  for (size_t i = given; i < N; ++i) {
    if (f.required[i]) return "invalid length " + std::to_string(given) + ", expected " + expected_elements(f);
  }
  return std::nullopt;
}

// Builds the variant named by `tag` from the held keys or elements.
template <class Source>
util::Result<InboundFrame> build(std::string_view tag, Source&& fill) {
  if (tag == "pong" || tag == "ping") {
    static constexpr Fields<1> pong{"Pong", {"ts"}, {false}};
    static constexpr Fields<1> ping{"Ping", {"ts"}, {false}};
    std::optional<int64_t> ts;
    if (auto p = fill(tag == "pong" ? pong : ping, [&](size_t, json& v) { return take_opt_i64(v, ts); })) {
      return util::fail(*p);
    }
    if (tag == "pong") return InboundFrame{InboundFrame::Pong{ts}};
    return InboundFrame{InboundFrame::Ping{ts}};
  }
  if (tag == "tool_call") {
    static constexpr Fields<7> f{
        "ToolCall",
        {"request_id", "thread_id", "tool", "args", "permission_mode", "workspace_root", "timeout_ms"},
        {true, true, true, false, false, false, false}};
    InboundFrame::ToolCall c;
    auto p = fill(f, [&](size_t i, json& v) -> Problem {
      switch (i) {
        case 0:
          return take_string(v, c.request_id);
        case 1:
          return take_string(v, c.thread_id);
        case 2:
          return take_string(v, c.tool);
        case 3:
          return c.args = std::move(v), std::nullopt;
        case 4:
          return take_opt_string(v, c.permission_mode);
        case 5:
          return take_opt_string(v, c.workspace_root);
        default:
          return take_opt_u64(v, c.timeout_ms);
      }
    });
    if (p) return util::fail(*p);
    return InboundFrame{std::move(c)};
  }
  if (tag == "permission_grant") {
    static constexpr Fields<3> f{"PermissionGrant", {"request_id", "scope", "grant"}, {true, true, true}};
    InboundFrame::PermissionGrant g;
    auto p = fill(f, [&](size_t i, json& v) -> Problem {
      return take_string(v, i == 0 ? g.request_id : i == 1 ? g.scope : g.grant);
    });
    if (p) return util::fail(*p);
    return InboundFrame{std::move(g)};
  }
  if (tag == "upload_request") {
    static constexpr Fields<6> f{
        "UploadRequest",
        {"request_id", "paths", "permission_mode", "workspace_root", "max_total_bytes", "max_files"},
        {true, true, false, false, false, false}};
    InboundFrame::UploadRequest u;
    auto p = fill(f, [&](size_t i, json& v) -> Problem {
      switch (i) {
        case 0:
          return take_string(v, u.request_id);
        case 1:
          return take_paths(v, u.paths);
        case 2:
          return take_opt_string(v, u.permission_mode);
        case 3:
          return take_opt_string(v, u.workspace_root);
        case 4:
          return take_u64(v, u.max_total_bytes);
        default:
          return take_u64(v, u.max_files);
      }
    });
    if (p) return util::fail(*p);
    return InboundFrame{std::move(u)};
  }
  if (tag == "xai_auth_start") {
    static constexpr Fields<1> f{"XaiAuthStart", {"request_id"}, {true}};
    InboundFrame::XaiAuthStart x;
    if (auto p = fill(f, [&](size_t, json& v) { return take_string(v, x.request_id); })) return util::fail(*p);
    return InboundFrame{std::move(x)};
  }
  return InboundFrame{InboundFrame::Unknown{}};
}

bool known_tag(std::string_view tag) {
  return tag == "pong" || tag == "ping" || tag == "tool_call" || tag == "permission_grant" || tag == "upload_request" ||
         tag == "xai_auth_start";
}

util::Result<InboundFrame> from_object(std::vector<std::pair<std::string, json>>& entries) {
  std::optional<std::string> tag;
  for (auto& e : entries) {
    if (e.first != "type") continue;
    if (tag) return util::fail("duplicate field `type`");
    if (!e.second.is_string()) return util::fail(invalid_type(e.second, "variant identifier"));
    tag = std::move(e.second.get_ref<std::string&>());
  }
  if (!tag) return util::fail("missing field `type`");
  // "type" names no field of any variant: the fields are read from the entries as they stand.
  return build(*tag, [&](const auto& fields, auto&& set) { return fill_from_object(fields, entries, set); });
}

util::Result<InboundFrame> from_array(std::vector<json>& elements) {
  if (elements.empty()) return util::fail("invalid length 0, expected internally tagged enum InboundFrame");
  if (!elements[0].is_string()) return util::fail(invalid_type(elements[0], "variant identifier"));
  std::string tag = elements[0].get<std::string>();
  if (!known_tag(tag)) {
    if (elements.size() > 1) {
      return util::fail("invalid length " + std::to_string(elements.size() - 1) +
                        ", expected unit variant InboundFrame::Unknown");
    }
    return InboundFrame{InboundFrame::Unknown{}};
  }
  return build(tag, [&](const auto& fields, auto&& set) { return fill_from_array(fields, elements, set); });
}

// ---------------------------------------------------------------- writing

// Compact object writer: keys in the order written, values dumped the
// project's way (sorted keys for plain values, U+FFFD for invalid UTF-8).
struct Obj {
  std::string out;

  explicit Obj(size_t reserve = 0) {
    out.reserve(reserve);
    out += '{';
  }
  Obj& key(std::string_view key) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;  // keys are fixed ASCII names
    out += "\":";
    return *this;
  }
  Obj& raw(std::string_view k, std::string_view value) {
    key(k).out += value;
    return *this;
  }
  Obj& str(std::string_view k, std::string_view s) {
    util::append_json_string(key(k).out, s);
    return *this;
  }
  Obj& boolean(std::string_view key, bool b) { return raw(key, b ? "true" : "false"); }
  Obj& u64(std::string_view key, uint64_t n) { return raw(key, std::to_string(n)); }
  Obj& i64(std::string_view key, int64_t n) { return raw(key, std::to_string(n)); }
  Obj& value(std::string_view k, const json& v) {
    util::dump_append(key(k).out, v);
    return *this;
  }
  std::string done() {
    out += '}';
    return std::move(out);
  }
};

std::string string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    util::append_json_string(out, items[i]);
  }
  out += ']';
  return out;
}

std::string codex_text(const codex_service::CodexStatus& s) { return util::dump(codex_service::to_json(s)); }

// ------------------------------------------------------- tool-call fast path

// Most messages are tool calls in the shape the backend writes: an object of
// plain keys, plain ASCII texts, a decimal timeout and any `args`. This reads
// exactly that shape straight from the text, building only the arguments as a
// JSON value; anything else (escapes, unknown or repeated keys, a missing
// field, another tag, any error) is left to the general reader, so results
// and rejections are the general reader's.
struct Scan {
  const char* p;
  const char* end;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool eat(char c) {
    ws();
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  // A string of printable ASCII without escapes; its content.
  std::optional<std::string_view> plain_string() {
    ws();
    if (p == end || *p != '"') return std::nullopt;
    const char* start = ++p;
    while (p < end && *p != '"') {
      auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
      ++p;
    }
    if (p == end) return std::nullopt;
    return std::string_view(start, static_cast<size_t>(p++ - start));
  }
  bool null() {
    ws();
    if (end - p < 4 || std::string_view(p, 4) != "null") return false;
    p += 4;
    return true;
  }
  // Past one string, escapes included; false when it does not end (also
  // when the text ends in the middle of an escape).
  bool skip_string() {
    for (++p; p < end; ++p) {
      if (*p == '\\') {
        if (++p == end) return false;
      } else if (*p == '"') {
        ++p;
        return true;
      }
    }
    return false;
  }
  // The text of one value, unchecked: strings are skipped whole and brackets
  // counted, so for a valid value the span is exactly that value.
  std::optional<std::string_view> value_span() {
    ws();
    const char* start = p;
    if (p == end) return std::nullopt;
    auto span = [&] { return std::string_view(start, static_cast<size_t>(p - start)); };
    if (*p == '"') return skip_string() ? std::optional(span()) : std::nullopt;
    if (*p == '{' || *p == '[') {
      size_t depth = 0;
      while (p < end) {
        char c = *p;
        if (c == '"') {
          if (!skip_string()) return std::nullopt;
          continue;
        }
        ++p;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return span();
        }
      }
      return std::nullopt;
    }
    while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    return p == start ? std::nullopt : std::optional(span());
  }
  // A non-negative decimal integer that fits 64 bits, without a leading zero.
  std::optional<uint64_t> u64() {
    ws();
    const char* start = p;
    uint64_t n = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      auto d = static_cast<uint64_t>(*p - '0');
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
      n = n * 10 + d;
      ++p;
    }
    if (p == start || (*start == '0' && p - start > 1)) return std::nullopt;
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return std::nullopt;
    return n;
  }
};

std::optional<InboundFrame> read_tool_call_fast(std::string_view text) {
  Scan s{text.data(), text.data() + text.size()};
  if (!s.eat('{')) return std::nullopt;
  InboundFrame::ToolCall c;
  // type, request_id, thread_id, tool, args, permission_mode, workspace_root, timeout_ms
  std::array<bool, 8> seen{};
  std::optional<std::string_view> args;  // read once the other members are counted
  static constexpr std::array<std::string_view, 8> kKeys{"type", "request_id",      "thread_id",      "tool",
                                                         "args", "permission_mode", "workspace_root", "timeout_ms"};
  do {
    auto key = s.plain_string();
    if (!key || !s.eat(':')) return std::nullopt;
    size_t i = 0;
    while (i < kKeys.size() && kKeys[i] != *key) ++i;
    if (i == kKeys.size() || seen[i]) return std::nullopt;
    seen[i] = true;
    std::optional<std::string_view> text_value;
    switch (i) {
      case 0:
        if (text_value = s.plain_string(); !text_value || *text_value != "tool_call") return std::nullopt;
        break;
      case 1:
      case 2:
      case 3:
        if (text_value = s.plain_string(); !text_value) return std::nullopt;
        (i == 1 ? c.request_id : i == 2 ? c.thread_id : c.tool) = *text_value;
        break;
      case 4:
        if (args = s.value_span(); !args) return std::nullopt;
        break;
      case 5:
      case 6:
        if (!s.null()) {
          if (text_value = s.plain_string(); !text_value) return std::nullopt;
          (i == 5 ? c.permission_mode : c.workspace_root).emplace(*text_value);
        }
        break;
      default:
        if (!s.null()) {
          auto n = s.u64();
          if (!n) return std::nullopt;
          c.timeout_ms = *n;
        }
    }
  } while (s.eat(','));
  if (!s.eat('}')) return std::nullopt;
  s.ws();
  if (s.p != s.end || !seen[0] || !seen[1] || !seen[2] || !seen[3]) return std::nullopt;
  if (args) {
    // The frame is the first level: the arguments may add one less. Each of
    // the other members is one value of the frame's bound.
    auto others = static_cast<size_t>(std::count(seen.begin(), seen.end(), true)) - 1;
    c.args = util::parse_bounded(*args, kMaxDepth - 1, util::kMaxJsonValues - others);
    if (c.args.is_discarded()) return std::nullopt;
  }
  return InboundFrame{std::move(c)};
}

// nlohmann's reader takes a NUL byte for the end of the input, and the fast
// path's scan of a scalar would carry one into the arguments: a raw NUL is
// never valid JSON, so a text holding one is refused before either reads it.
std::optional<util::Error> refuse_nul(std::string_view text) {
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return util::Error("unexpected NUL byte" + where(text, at + 1));
}

util::Result<InboundFrame> read_general(std::string_view text) {
  // A byte-order mark is not JSON whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return util::fail("expected value" + where(text, 1));
  Reader r;
  bool parsed = json::sax_parse(text.begin(), text.end(), &r, json::input_format_t::json, true, false);
  if (!parsed) {
    return util::fail(r.error.empty() ? "invalid JSON"
                                      : r.error + (r.error.starts_with("[json") ? "" : where(text, text.size())));
  }
  util::Result<InboundFrame> out = util::fail("");
  switch (r.top) {
    case Reader::Top::Object:
      out = from_object(r.entries);
      break;
    case Reader::Top::Array:
      out = from_array(r.elements);
      break;
    default:
      return util::fail(invalid_type(r.scalar, "internally tagged enum InboundFrame") + where(text, text.size()));
  }
  if (!out) return util::fail(out.error().short_text() + where(text, text.size()));
  return out;
}

}  // namespace

util::Result<InboundFrame> read_inbound(std::string_view text) {
  if (auto nul = refuse_nul(text)) return std::unexpected(std::move(*nul));
  if (auto call = read_tool_call_fast(text)) return std::move(*call);
  return read_general(text);
}

util::Result<InboundFrame> read_inbound_general(std::string_view text) {
  if (auto nul = refuse_nul(text)) return std::unexpected(std::move(*nul));
  return read_general(text);
}

std::vector<std::string> agent_capabilities() {
  return {"fs", "shell", "git", "package_manager", "cloud_upload", "mac_native", "computer_use", "browser", "remote"};
}

std::string encode(const TccStatus& s) {
  std::string automation = "{";
  for (const auto& [app, granted] : s.automation) {
    if (automation.size() > 1) automation += ',';
    util::append_json_string(automation, app);
    automation += granted ? ":true" : ":false";
  }
  automation += '}';
  return Obj()
      .boolean("accessibility", s.accessibility)
      .boolean("screen_recording", s.screen_recording)
      .raw("automation", automation)
      .done();
}

std::string encode(const RegisterFrame& f) {
  Obj o;
  o.str("type", "register").str("device_id", f.device_id).str("version", f.version);
  o.raw("capabilities", string_array(f.capabilities));
  o.raw("platform",
        Obj().str("os", f.platform.os).str("arch", f.platform.arch).str("version", f.platform.version).done());
  if (f.tcc) o.raw("tcc", encode(*f.tcc));
  if (f.codex) o.raw("codex", codex_text(*f.codex));
  return o.done();
}

std::string encode(const PingFrame& f) { return Obj().str("type", "ping").i64("ts", f.ts).done(); }

std::string encode(const TccUpdateFrame& f) { return Obj().str("type", "tcc_update").raw("tcc", encode(f.tcc)).done(); }

std::string encode(const CodexUpdateFrame& f) {
  return Obj().str("type", "codex_update").raw("codex", codex_text(f.codex)).done();
}

std::string encode(const CodexRolloutFrame& f) {
  return Obj().str("type", "codex_rollout").raw("session_ids", string_array(f.session_ids)).done();
}

std::string encode(const ToolResultFrame& f) {
  Obj o(96 + f.request_id.size() + (f.error ? f.error->size() : 0));
  o.str("type", "tool_result").str("request_id", f.request_id).boolean("ok", f.ok);
  if (f.result) o.value("result", *f.result);
  if (f.error) o.str("error", *f.error);
  return o.done();
}

std::string encode(const PermissionRequiredFrame& f) {
  return Obj()
      .str("type", "permission_required")
      .str("request_id", f.request_id)
      .str("reason", f.reason)
      .str("tool", f.tool)
      .raw("args", f.args)
      .str("suggested_grant", f.suggested_grant)
      .done();
}

std::string encode(const UploadChunkFrame& f) {
  return Obj()
      .str("type", "upload_chunk")
      .str("request_id", f.request_id)
      .str("rel_path", f.rel_path)
      .u64("seq", f.seq)
      .str("content_b64", f.content_b64)
      .done();
}

std::string encode(const UploadCompleteFrame& f) {
  std::string files = "[";
  for (const auto& file : f.files) {
    if (files.size() > 1) files += ',';
    Obj o;
    o.str("rel_path", file.rel_path).u64("size", file.size).str("mime", file.mime);
    if (!file.content_b64.empty()) o.str("content_b64", file.content_b64);
    files += o.done();
  }
  files += ']';
  return Obj().str("type", "upload_complete").str("request_id", f.request_id).raw("files", files).done();
}

std::string encode(const UploadFailedFrame& f) {
  return Obj()
      .str("type", "upload_failed")
      .str("request_id", f.request_id)
      .str("error", f.error)
      .str("details", f.details)
      .done();
}

std::string encode(const XaiAuthDoneFrame& f) {
  Obj o;
  o.str("type", "xai_auth_done").str("request_id", f.request_id).boolean("ok", f.ok);
  if (f.error) o.str("error", *f.error);
  return o.done();
}

std::string pong_reply(std::optional<int64_t> ts) {
  // A plain value: its keys come out sorted, "ts" before "type".
  json reply = json::object();
  reply["type"] = "pong";
  reply["ts"] = ts ? json(*ts) : json(nullptr);
  return util::dump(reply);
}

}  // namespace frame
