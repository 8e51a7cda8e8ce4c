#pragma once
// The Accessibility API: other apps' user-interface elements, their
// attributes and actions, as the system hands them out. Every element handle
// holds one reference and gives it back when it goes; copying a handle takes
// another reference.
#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::ax {

// The system's error codes (AXError).
enum class Error : int {
  Success = 0,
  Failure = -25200,
  IllegalArgument = -25201,
  InvalidElement = -25202,
  InvalidObserver = -25203,
  CannotComplete = -25204,
  AttributeUnsupported = -25205,
  ActionUnsupported = -25206,
  NotificationUnsupported = -25207,
  NotImplemented = -25208,
  APIDisabled = -25211,
  NoValue = -25212,
};

struct ElementRef;  // the system's element; opaque

class Element {
 public:
  Element() = default;
  // Takes over one reference that the caller already holds.
  static Element adopt(ElementRef* ref);
  ~Element();
  Element(const Element& other);
  Element& operator=(const Element& other);
  Element(Element&& other) noexcept;
  Element& operator=(Element&& other) noexcept;

  explicit operator bool() const { return ref_ != nullptr; }
  ElementRef* ref() const { return ref_; }
  // The same element of the same app (CFEqual), not merely the same handle.
  bool same_as(const Element& other) const;
  void reset();

 private:
  ElementRef* ref_ = nullptr;
};

// Attribute values, by the kind the system gives them.
struct Text {
  std::string text;
};  // a plain string (UTF-8 here)
struct AttributedText {
  std::string text;
};  // a string with attributes
struct Number {
  double value = 0;
};
struct Boolean {
  bool value = false;
};
struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Range {
  int64_t location = 0, length = 0;
};
struct Url {
  std::string text;
};  // the URL's text as stored (CFURLGetString)
using Elements = std::vector<Element>;
// Another type the system can give (a date, a dictionary, ...): the readers
// take it as absent.
struct Other {
  std::string type;
};

using Value =
    std::variant<Text, AttributedText, Number, Boolean, Point, Size, Rect, Range, Url, Element, Elements, Other>;

// A copied attribute: an error, or success with a value or with none (a
// missing value).
struct Read {
  Error error = Error::Success;
  std::optional<Value> value;
};

// AXUIElementCreateApplication; nothing when it cannot be made.
std::optional<Element> application(pid_t pid);
// AXUIElementCreateSystemWide; nothing when it cannot be made.
std::optional<Element> system_wide();

Read copy_attribute(const Element& element, std::string_view name);
// AXUIElementCopyMultipleAttributeValues: one Read per name, in order, or the
// call's own error.
Error copy_attributes(const Element& element, const std::vector<std::string>& names, std::vector<Read>& out);
Error attribute_names(const Element& element, std::vector<std::string>& out);
Error is_settable(const Element& element, std::string_view name, bool& out);
Error set_attribute(const Element& element, std::string_view name, const Value& value);
Error action_names(const Element& element, std::vector<std::string>& out);
Error perform_action(const Element& element, std::string_view name);
// Seconds; 0 puts the element back on the process-wide default. On the
// system-wide element it sets that default.
Error set_messaging_timeout(const Element& element, float seconds);
Error pid_of(const Element& element, pid_t& out);
// AXUIElementCopyElementAtPosition, asked of the system-wide element or an
// application element, at a point in global display coordinates.
Error element_at(const Element& asked, float x, float y, std::optional<Element>& out);

}  // namespace platform::ax
