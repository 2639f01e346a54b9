// Reading JSON records strictly: unknown keys skipped, a key given twice or a
// missing required key refused, and the positional form (an array of the
// values in field order) accepted, as wire records from other programs expect.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace util::json_record {

// A parsed document that remembers which objects repeated a key (the value
// itself keeps the last one, which is right for maps, wrong for records).
struct Doc {
  json value;
  std::set<std::pair<std::string, std::string>> duplicates;  // (JSON pointer of the object, key)
};

// Parses text; the error is the JSON reader's message, or "recursion limit
// exceeded" for arrays and objects nested deeper than kMaxJsonDepth.
Result<Doc> parse(std::string_view text);

enum class Kind {
  String,          // required text
  OptionalString,  // text; null or missing is absent
  DefaultString,   // text; missing is absent, null is a type error
  Map,             // required object of keys to values
  Record,          // required nested record (object or positional array)
};

struct Field {
  std::string_view name;
  Kind kind;
};

struct Value {
  const json* value = nullptr;  // null when absent
  std::string pointer;          // where it sits in the document
};

// Reads the record `record` found at `pointer` in `doc`: one entry per field,
// in field order. Errors: "invalid type: …, expected struct X",
// "missing field `x`", "duplicate field `x`", "invalid type: …, expected a string",
// "invalid length N, expected struct X with M elements".
Result<std::vector<Value>> read(const Doc& doc, const std::string& pointer, std::string_view record,
                                std::span<const Field> fields);

// How a found value is named in "invalid type: …, expected …" texts: null,
// boolean `true`, integer `5`, floating point `…`, string "…", sequence, map.
// The backend's frames print floats and strings as JSON ("1.5", "\"a\\tb\"");
// the `mac:` argument records as their reader does ("3.0", "1e20", "\"a\\tb\"").
enum class Style { Json, Reader };
std::string describe(const json& value, Style style = Style::Json);
// The argument reader's shortest round-trip form of a double ("1.5", "3.0", "1e20").
std::string float_text(double d);

// The pointer of a member of the object at `pointer`.
std::string member_pointer(const std::string& pointer, std::string_view key);

}  // namespace util::json_record
