#include "tools/cua/args.h"

#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <vector>

#include "util/json_record.h"
#include "util/text.h"

namespace tools::cua::args {
namespace {

enum class Kind { Text, Double, U16, U32, U64, I32, Bool, Any };
enum class Presence { Required, Optional, Default };

template <class R>
struct Field {
  std::string_view name;
  Kind kind;
  Presence presence;
  void (*set)(R&, const json&);  // called with a value that fitted `kind`
};

template <class T>
T convert(const json& v) {
  if constexpr (std::is_same_v<T, json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    return v.get<double>();
  } else if constexpr (std::is_unsigned_v<T>) {
    return static_cast<T>(v.get<uint64_t>());
  } else {
    return static_cast<T>(v.get<int64_t>());
  }
}

template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

template <auto M>
struct Setter;
template <class R, class T, T R::*M>
struct Setter<M> {
  static void set(R& r, const json& v) {
    if constexpr (std::is_same_v<T, json>) {
      r.*M = v;
    } else if (v.is_null()) {
      // Only optional fields reach here with null: they stay absent.
    } else {
      r.*M = convert<typename Unwrap<T>::type>(v);
    }
  }
};

template <class R, auto M>
constexpr Field<R> field(std::string_view name, Kind kind, Presence p) {
  return Field<R>{name, kind, p, &Setter<M>::set};
}

std::string_view expected_text(Kind k) {
  switch (k) {
    case Kind::Text:
      return "a string";
    case Kind::Double:
      return "f64";
    case Kind::U16:
      return "u16";
    case Kind::U32:
      return "u32";
    case Kind::U64:
      return "u64";
    case Kind::I32:
      return "i32";
    case Kind::Bool:
      return "a boolean";
    case Kind::Any:
      return "any value";
  }
  return "";
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + util::json_record::describe(v, util::json_record::Style::Reader) + ", expected " +
         std::string(expected);
}

// Integer range of each integer kind, as signed 128-bit bounds.
bool in_range(Kind k, const json& v) {
  bool neg = v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
  if (neg) {
    int64_t n = v.get<int64_t>();
    return k == Kind::I32 && n >= std::numeric_limits<int32_t>::min();
  }
  uint64_t n = v.get<uint64_t>();
  switch (k) {
    case Kind::U16:
      return n <= std::numeric_limits<uint16_t>::max();
    case Kind::U32:
      return n <= std::numeric_limits<uint32_t>::max();
    case Kind::U64:
      return true;
    case Kind::I32:
      return n <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    default:
      return false;
  }
}

// Empty when `v` fits a field of kind `k` (null handled by the caller).
std::optional<std::string> check(Kind k, const json& v) {
  switch (k) {
    case Kind::Any:
      return std::nullopt;
    case Kind::Text:
      if (v.is_string()) return std::nullopt;
      return invalid_type(v, expected_text(k));
    case Kind::Bool:
      if (v.is_boolean()) return std::nullopt;
      return invalid_type(v, expected_text(k));
    case Kind::Double:
      if (v.is_number()) return std::nullopt;
      return invalid_type(v, expected_text(k));
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
    case Kind::I32:
      if (!v.is_number_integer()) return invalid_type(v, expected_text(k));
      if (!in_range(k, v))
        return "invalid value: " + util::json_record::describe(v, util::json_record::Style::Reader) + ", expected " +
               std::string(expected_text(k));
      return std::nullopt;
  }
  return std::nullopt;
}

// Reads one value into field f: null is accepted only by optional and any-JSON fields.
template <class R>
std::optional<std::string> take(R& r, const Field<R>& f, const json& v) {
  if (v.is_null() && f.kind != Kind::Any) {
    if (f.presence == Presence::Optional) return std::nullopt;
    return invalid_type(v, expected_text(f.kind));
  }
  if (auto err = check(f.kind, v)) return err;
  f.set(r, v);
  return std::nullopt;
}

template <class R>
std::expected<R, std::string> read_with(const json& value, std::string_view name, std::span<const Field<R>> fields) {
  R r{};
  std::string record = "struct " + std::string(name);
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // The object keeps its keys in byte order, so the first misfit reported
    // is the one whose key sorts first.
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != it.key()) continue;
        if (auto err = take(r, fields[i], it.value())) return std::unexpected(*err);
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required)
        return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
    }
    return r;
  }
  if (value.is_array()) {
    size_t n = fields.size();
    for (size_t i = 0; i < n; ++i) {
      if (i >= value.size()) {
        if (fields[i].presence != Presence::Required) continue;
        return std::unexpected("invalid length " + std::to_string(i) + ", expected " + record + " with " +
                               std::to_string(n) + (n == 1 ? " element" : " elements"));
      }
      if (auto err = take(r, fields[i], value[i])) return std::unexpected(*err);
    }
    if (value.size() > n)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    return r;
  }
  return std::unexpected(invalid_type(value, record));
}

constexpr auto Req = Presence::Required;
constexpr auto Opt = Presence::Optional;
constexpr auto Def = Presence::Default;

template <class R>
struct Spec;

template <>
struct Spec<TypeArgs> {
  using R = TypeArgs;
  static constexpr std::string_view name = "TypeArgs";
  static constexpr std::array<Field<R>, 2> fields{
      field<R, &R::text>("text", Kind::Text, Req),
      field<R, &R::target_pid>("target_pid", Kind::I32, Opt),
  };
};

template <>
struct Spec<AxTreeArgs> {
  using R = AxTreeArgs;
  static constexpr std::string_view name = "AxTreeArgs";
  static constexpr std::array<Field<R>, 3> fields{
      field<R, &R::target>("target", Kind::Any, Req),
      field<R, &R::depth>("depth", Kind::U32, Def),
      field<R, &R::verbose>("verbose", Kind::Bool, Def),
  };
};

template <>
struct Spec<ClickArgs> {
  using R = ClickArgs;
  static constexpr std::string_view name = "ClickArgs";
  static constexpr std::array<Field<R>, 4> fields{
      field<R, &R::x>("x", Kind::Double, Req),
      field<R, &R::y>("y", Kind::Double, Req),
      field<R, &R::button>("button", Kind::Text, Opt),
      field<R, &R::target_pid>("target_pid", Kind::I32, Opt),
  };
};

template <>
struct Spec<LookArgs> {
  using R = LookArgs;
  static constexpr std::string_view name = "LookArgs";
  static constexpr std::array<Field<R>, 2> fields{
      field<R, &R::app>("app", Kind::Text, Req),
      field<R, &R::screenshot>("screenshot", Kind::Bool, Def),
  };
};

template <>
struct Spec<AxClickArgs> {
  using R = AxClickArgs;
  static constexpr std::string_view name = "AxClickArgs";
  static constexpr std::array<Field<R>, 2> fields{
      field<R, &R::target>("target", Kind::Any, Req),
      field<R, &R::path>("path", Kind::Text, Req),
  };
};

template <>
struct Spec<AxSetArgs> {
  using R = AxSetArgs;
  static constexpr std::string_view name = "AxSetArgs";
  static constexpr std::array<Field<R>, 3> fields{
      field<R, &R::target>("target", Kind::Any, Req),
      field<R, &R::path>("path", Kind::Text, Req),
      field<R, &R::value>("value", Kind::Text, Req),
  };
};

template <>
struct Spec<WebWire> {
  using R = WebWire;
  static constexpr std::string_view name = "WebWire";
  static constexpr std::array<Field<R>, 14> fields{
      field<R, &R::browser>("browser", Kind::Text, Opt), field<R, &R::window>("window", Kind::U32, Opt),
      field<R, &R::tab>("tab", Kind::U32, Opt),          field<R, &R::window_id>("window_id", Kind::U64, Opt),
      field<R, &R::tab_id>("tab_id", Kind::U64, Opt),    field<R, &R::action>("action", Kind::Text, Opt),
      field<R, &R::index>("index", Kind::U64, Opt),      field<R, &R::text>("text", Kind::Text, Opt),
      field<R, &R::key>("key", Kind::Text, Opt),         field<R, &R::direction>("direction", Kind::Text, Opt),
      field<R, &R::pages>("pages", Kind::Double, Opt),   field<R, &R::url>("url", Kind::Text, Opt),
      field<R, &R::new_tab>("new_tab", Kind::Bool, Def), field<R, &R::real>("real", Kind::Bool, Def),
  };
};

template <>
struct Spec<ScreenshotArgs> {
  using R = ScreenshotArgs;
  static constexpr std::string_view name = "ScreenshotArgs";
  static constexpr std::array<Field<R>, 4> fields{
      field<R, &R::display>("display", Kind::I32, Opt),
      field<R, &R::bundle_id>("bundle_id", Kind::Text, Opt),
      field<R, &R::max_width>("max_width", Kind::I32, Opt),
      field<R, &R::quality>("quality", Kind::Double, Opt),
  };
};

template <>
struct Spec<ApplescriptArgs> {
  using R = ApplescriptArgs;
  static constexpr std::string_view name = "ApplescriptArgs";
  static constexpr std::array<Field<R>, 2> fields{
      field<R, &R::script>("script", Kind::Text, Req),
      field<R, &R::timeout_ms>("timeout_ms", Kind::U64, Opt),
  };
};

template <>
struct Spec<ActWire> {
  using R = ActWire;
  static constexpr std::string_view name = "ActWire";
  static constexpr std::array<Field<R>, 15> fields{
      field<R, &R::app>("app", Kind::Text, Req),       field<R, &R::action>("action", Kind::Text, Req),
      field<R, &R::index>("index", Kind::U64, Opt),    field<R, &R::x>("x", Kind::Double, Opt),
      field<R, &R::y>("y", Kind::Double, Opt),         field<R, &R::to_x>("to_x", Kind::Double, Opt),
      field<R, &R::to_y>("to_y", Kind::Double, Opt),   field<R, &R::text>("text", Kind::Text, Opt),
      field<R, &R::key>("key", Kind::Text, Opt),       field<R, &R::direction>("direction", Kind::Text, Opt),
      field<R, &R::pages>("pages", Kind::Double, Opt), field<R, &R::name>("name", Kind::Text, Opt),
      field<R, &R::button>("button", Kind::Text, Opt), field<R, &R::count>("count", Kind::U32, Opt),
      field<R, &R::look>("look", Kind::Bool, Def),
  };
};

template <>
struct Spec<FocusAppArgs> {
  using R = FocusAppArgs;
  static constexpr std::string_view name = "FocusAppArgs";
  static constexpr std::array<Field<R>, 1> fields{
      field<R, &R::target>("target", Kind::Text, Req),
  };
};

template <>
struct Spec<KeyArgs> {
  using R = KeyArgs;
  static constexpr std::string_view name = "KeyArgs";
  static constexpr std::array<Field<R>, 3> fields{
      field<R, &R::keycode>("keycode", Kind::U16, Req),
      field<R, &R::modifiers>("modifiers", Kind::Text, Opt),
      field<R, &R::target_pid>("target_pid", Kind::I32, Opt),
  };
};

}  // namespace

template <class R>
std::expected<R, std::string> read(const json& value) {
  return read_with<R>(value, Spec<R>::name, std::span<const Field<R>>(Spec<R>::fields));
}

template std::expected<TypeArgs, std::string> read<TypeArgs>(const json&);
template std::expected<AxTreeArgs, std::string> read<AxTreeArgs>(const json&);
template std::expected<ClickArgs, std::string> read<ClickArgs>(const json&);
template std::expected<LookArgs, std::string> read<LookArgs>(const json&);
template std::expected<AxClickArgs, std::string> read<AxClickArgs>(const json&);
template std::expected<AxSetArgs, std::string> read<AxSetArgs>(const json&);
template std::expected<WebWire, std::string> read<WebWire>(const json&);
template std::expected<ScreenshotArgs, std::string> read<ScreenshotArgs>(const json&);
template std::expected<ApplescriptArgs, std::string> read<ApplescriptArgs>(const json&);
template std::expected<ActWire, std::string> read<ActWire>(const json&);
template std::expected<FocusAppArgs, std::string> read<FocusAppArgs>(const json&);
template std::expected<KeyArgs, std::string> read<KeyArgs>(const json&);

}  // namespace tools::cua::args
