// What the agent needs of the macOS Accessibility API (AXUIElement…): the
// trust check and element access. Element handles follow the Create/Copy
// rule: every handle a create or copy call hands out is owned by the caller
// and released exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// AXIsProcessTrusted: never prompts.
bool ax_is_process_trusted();
// AXIsProcessTrustedWithOptions with the prompt option.
bool ax_is_process_trusted_with_prompt(bool prompt);

namespace accessibility {

struct ElementObject;
using Element = ElementObject*;  // AXUIElementRef

// AXError codes.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kFailure = -25200;
inline constexpr int32_t kIllegalArgument = -25201;
inline constexpr int32_t kInvalidUIElement = -25202;
inline constexpr int32_t kCannotComplete = -25204;
inline constexpr int32_t kAttributeUnsupported = -25205;
inline constexpr int32_t kActionUnsupported = -25206;
inline constexpr int32_t kAPIDisabled = -25211;
inline constexpr int32_t kNoValue = -25212;
inline constexpr int32_t kParameterizedAttributeUnsupported = -25213;

struct Point {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};
// A CFURL: its absolute string.
struct Url {
  std::string text;
};
// A value of a type the agent does not read (a date, a range…).
struct Other {
  std::string type;
};

// One attribute value: CFString, CFNumber (integer or floating), CFBoolean,
// AXUIElement, CFArray, AXValue point or size, CFURL, or something else.
// Elements inside a copied value are owned by it: release them with
// release_value.
struct Value {
  std::variant<Other, std::string, int64_t, double, bool, Element, std::vector<Value>, Point, Size, Url> v;
};

// AXUIElementCreateApplication; null when the system gives no element.
Element create_application(int32_t pid);
Element retain(Element element);  // CFRetain
void release(Element element);    // CFRelease
// Releases every element a copied value holds.
void release_value(Value& value);
// One entry of a copied array taken as an element whatever its type (a
// CFRetain without a type check); null only for a null entry. A handle to
// something that is not an AXUIElement answers every message with
// kIllegalArgument. Release it like any element.
Element retain_entry(const Value& entry);

// AXUIElementCopyAttributeValue: kSuccess and *out set, or an AXError.
int32_t copy_attribute(Element element, std::string_view name, Value* out);
// AXUIElementIsAttributeSettable.
int32_t is_attribute_settable(Element element, std::string_view name, bool* out);
// AXUIElementSetAttributeValue (strings and booleans).
int32_t set_attribute(Element element, std::string_view name, const Value& value);
// AXUIElementCopyActionNames: the entries as values (normally strings).
int32_t copy_action_names(Element element, std::vector<Value>* out);
// AXUIElementPerformAction.
int32_t perform_action(Element element, std::string_view action);
// AXUIElementSetMessagingTimeout; 0 restores the system's default.
int32_t set_messaging_timeout(Element element, float seconds);

}  // namespace accessibility
}  // namespace platform
