// The agent's layer over the Accessibility API: owned element references,
// typed attribute reads and writes, and the path-addressed tree operations
// ("/0/2/1" = child 1 of child 2 of child 0 of the application element).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/accessibility.h"
#include "util/json.h"

namespace tools::cua::ax {

// An owned AXUIElement reference: released exactly once when dropped.
class AxRef {
 public:
  AxRef() = default;
  // Takes over a +1 reference (from a Create or Copy call).
  static AxRef adopt(platform::accessibility::Element e) { return AxRef(e); }
  // Retains a borrowed reference.
  static AxRef retain(platform::accessibility::Element e) { return AxRef(platform::accessibility::retain(e)); }
  AxRef(AxRef&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
  AxRef& operator=(AxRef&& o) noexcept {
    if (this != &o) {
      reset();
      e_ = std::exchange(o.e_, nullptr);
    }
    return *this;
  }
  AxRef(const AxRef&) = delete;
  AxRef& operator=(const AxRef&) = delete;
  ~AxRef() { reset(); }

  AxRef clone() const { return e_ ? retain(e_) : AxRef(); }
  platform::accessibility::Element get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  explicit AxRef(platform::accessibility::Element e) : e_(e) {}
  void reset() {
    if (e_) platform::accessibility::release(std::exchange(e_, nullptr));
  }
  platform::accessibility::Element e_ = nullptr;
};

// A raw attribute value owned by the caller; the elements in it are
// released when it is dropped.
class RawValue {
 public:
  explicit RawValue(platform::accessibility::Value v) : v_(std::move(v)) {}
  RawValue(RawValue&& o) noexcept : v_(std::exchange(o.v_, platform::accessibility::Value{})) {}
  RawValue& operator=(RawValue&&) = delete;
  RawValue(const RawValue&) = delete;
  ~RawValue() { platform::accessibility::release_value(v_); }
  const platform::accessibility::Value& value() const { return v_; }

 private:
  platform::accessibility::Value v_;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct AxError {
  struct NotTrusted {};
  struct BadPath {
    std::string path;
  };
  struct AppNull {
    int32_t pid;
  };
  struct Ax {
    int32_t code;
  };
  struct Attr {
    std::string what;
  };
  std::variant<NotTrusted, BadPath, AppNull, Ax, Attr> v;

  std::string text() const;
};

// The name of an AXError code in the error text; "unknown" for codes outside the table.
std::string_view ax_error_name(int32_t code);

// One node of a dumped tree.
struct AxNode {
  std::string path;
  std::string role;
  std::optional<std::string> title;
  std::optional<std::string> value;
  uint64_t children_count = 0;
  std::vector<AxNode> children;
};
// Keys in declared order; "title"/"value" left out when absent, "children" when empty.
nlohmann::ordered_json to_json(const AxNode& node);
// The same as a run-time result value: keys sorted.
nlohmann::json to_value(const AxNode& node);

// The application element of `pid` with a 2 s messaging time-out.
std::expected<AxRef, AxError> app_ref(int32_t pid);
std::optional<RawValue> copy_attr(const AxRef& e, std::string_view name);
std::optional<AxRef> elem_attr(const AxRef& e, std::string_view name);
std::vector<AxRef> elems_attr(const AxRef& e, std::string_view name);
std::vector<AxRef> get_children(const AxRef& e);
std::optional<std::string> get_string_attr(const AxRef& e, std::string_view name);
std::optional<bool> get_bool_attr(const AxRef& e, std::string_view name);
// A URL attribute (AXURL) as its absolute string.
std::optional<std::string> get_url_attr(const AxRef& e, std::string_view name);
// AXValue as text: strings as they are, whole numbers without decimals,
// booleans "1"/"0"; absent when missing, of another type or blank.
std::optional<std::string> value_text(const AxRef& e);
// The text form of a number value (exposed for tests).
std::string number_text(double d);
std::optional<Rect> frame(const AxRef& e);
std::vector<std::string> actions(const AxRef& e);
std::expected<void, AxError> perform(const AxRef& e, std::string_view action);
std::expected<void, AxError> set_str(const AxRef& e, std::string_view name, std::string_view text);
std::expected<void, AxError> set_bool(const AxRef& e, std::string_view name, bool value);
bool settable(const AxRef& e, std::string_view name);
// Sets the element's messaging time-out; failures are ignored.
void set_timeout(const AxRef& e, float seconds);
// The trust check with the system prompt.
bool request_trusted();

std::expected<AxRef, AxError> navigate(const AxRef& root, std::string_view path);
std::expected<AxNode, AxError> dump_tree(int32_t pid, uint32_t max_depth, bool omit_values);
std::expected<void, AxError> click_path(int32_t pid, std::string_view path);
std::expected<void, AxError> set_value_path(int32_t pid, std::string_view path, std::string_view value);

}  // namespace tools::cua::ax
