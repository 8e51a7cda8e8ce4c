/*
 * Answers accessibility calls from an in-memory world of nodes shared across the process. Queries
 * and changes on an element's attributes and actions first refuse an unusable element, then go
 * through deliver, which may wait or fail as a slow or vanished application would, and only then
 * look at the node under the world's lock. The lock is let go before a hook runs or a value is
 * converted, since conversion takes it again and a hook may call back in here. An Element is a
 * counted handle: its ElementRef points at the node and carries the messaging timeout.
 */
#include "platform/accessibility.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/linux/accessibility_world.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/utf16.h"

namespace platform::ax {

namespace sax = platform::world::ax;

namespace {

using sax::deliver;
using sax::kSystemDefaultTimeout;
using sax::live;
using sax::make_ref;
using sax::Node;
using sax::node_locked;
using sax::release;
using sax::retain;
using sax::to_program;
using sax::to_world;

// The system-wide element is refused wherever this is asked. set_messaging_timeout and element_at
// do accept it, so they test the element themselves.
bool usable(const Element& e) { return e && !e.ref()->node->system_wide; }

}  // namespace

// Takes over a reference the caller already holds, such as the one make_ref returns. There is no
// retain here: one more would keep the ElementRef from ever being deleted.
Element Element::adopt(ElementRef* ref) {
  Element e;
  e.ref_ = ref;
  return e;
}
Element::~Element() { release(ref_); }
Element::Element(const Element& other) : ref_(other.ref_) { retain(ref_); }
Element& Element::operator=(const Element& other) {
  if (this != &other) {
    retain(other.ref_);
    release(ref_);
    ref_ = other.ref_;
  }
  return *this;
}
Element::Element(Element&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
// The count travels with the pointer: only the old reference is released, and `other` is left
// empty so that its destructor releases nothing.
Element& Element::operator=(Element&& other) noexcept {
  if (this != &other) {
    release(ref_);
    ref_ = other.ref_;
    other.ref_ = nullptr;
  }
  return *this;
}
void Element::reset() {
  release(ref_);
  ref_ = nullptr;
}
// Handles made separately for one node match through the node. The id covers nodes made anew for
// an id the world no longer holds, which are distinct objects. An id of 0 never makes two nodes
// equal, and an empty element equals nothing, not even another empty one.
bool Element::same_as(const Element& other) const {
  if (!ref_ || !other.ref_) return false;
  return ref_->node == other.ref_->node || (ref_->node->id != 0 && ref_->node->id == other.ref_->node->id);
}

std::optional<Element> application(pid_t pid) {
  std::shared_ptr<Node> n;
  {
    auto& w = sax::state();
    std::lock_guard lock(w.mu);
    if (w.application_fails) return std::nullopt;
    auto it = w.apps.find(pid);
    if (it != w.apps.end()) n = node_locked(it->second);
  }
  // An unknown pid still yields an element. Its node is not entered in the world, and known_app =
  // false makes the first message to it answer CannotComplete, so the failure shows there and not
  // here.
  if (!n) n = std::make_shared<Node>(Node{.pid = pid, .known_app = false});
  return Element::adopt(make_ref(std::move(n)));
}

std::optional<Element> system_wide() {
  std::shared_ptr<Node> n;
  {
    auto& w = sax::state();
    std::lock_guard lock(w.mu);
    if (w.system_wide_fails) return std::nullopt;
    n = w.system;
  }
  return Element::adopt(make_ref(std::move(n)));
}

// A read failure set for the name wins over a stored value. An attribute that is present but
// Missing answers Success without a value, while an absent one answers AttributeUnsupported.
Read copy_attribute(const Element& element, std::string_view name_view) {
  if (!usable(element)) return {Error::IllegalArgument, std::nullopt};
  const std::string name(name_view);
  if (auto e = deliver(*element.ref(), name); e != Error::Success) return {e, std::nullopt};
  // Copied out under the lock and converted after it, because to_program locks the world itself to
  // resolve references.
  std::optional<sax::Value> held;
  {
    std::lock_guard lock(sax::state().mu);
    const auto& node = *element.ref()->node;
    if (auto f = node.read_failures.find(name); f != node.read_failures.end()) return {f->second, std::nullopt};
    auto it = node.attributes.find(name);
    if (it == node.attributes.end()) return {Error::AttributeUnsupported, std::nullopt};
    held = it->second;
  }
  if (std::holds_alternative<sax::Missing>(*held)) return {Error::Success, std::nullopt};
  return {Error::Success, to_program(*held)};
}

// One message covers all the names, so a delay is paid once and a failed delivery leaves `out`
// empty. After that the call answers Success whatever becomes of single names: out[i] belongs to
// names[i] and carries its own error. The lock is taken anew for each name, so a change made
// meanwhile may show in the later ones only.
Error copy_attributes(const Element& element, const std::vector<std::string>& names, std::vector<Read>& out) {
  out.clear();
  if (!usable(element)) return Error::IllegalArgument;
  if (auto e = deliver(*element.ref(), "(attributes)"); e != Error::Success) return e;
  for (const auto& name : names) {
    std::optional<sax::Value> held;
    Read r;
    {
      std::lock_guard lock(sax::state().mu);
      const auto& node = *element.ref()->node;
      if (auto f = node.read_failures.find(name); f != node.read_failures.end()) {
        r.error = f->second;
      } else if (auto it = node.attributes.find(name); it == node.attributes.end()) {
        r.error = Error::AttributeUnsupported;
      } else {
        held = it->second;
      }
    }
    if (held && !std::holds_alternative<sax::Missing>(*held)) r.value = to_program(*held);
    out.push_back(std::move(r));
  }
  return Error::Success;
}

Error attribute_names(const Element& element, std::vector<std::string>& out) {
  out.clear();
  if (!usable(element)) return Error::IllegalArgument;
  if (auto e = deliver(*element.ref(), "(attribute names)"); e != Error::Success) return e;
  std::lock_guard lock(sax::state().mu);
  for (const auto& [name, value] : element.ref()->node->attributes) out.push_back(name);
  return Error::Success;
}

// Looks at `settable` alone. set_attribute also heeds refusals and hooks, so it may refuse where
// this says true, or run a hook where this says false.
Error is_settable(const Element& element, std::string_view name, bool& out) {
  out = false;
  if (!usable(element)) return Error::IllegalArgument;
  if (auto e = deliver(*element.ref(), std::string(name)); e != Error::Success) return e;
  std::lock_guard lock(sax::state().mu);
  const auto& node = *element.ref()->node;
  if (!node.attributes.count(std::string(name))) return Error::AttributeUnsupported;
  out = node.settable.count(std::string(name)) > 0;
  return Error::Success;
}

// A refusal comes first, then a hook, then plain storing. A hook replaces both the settable check
// and the store, so the attribute keeps its old value unless the hook changes it.
Error set_attribute(const Element& element, std::string_view name_view, const Value& value) {
  if (!usable(element)) return Error::IllegalArgument;
  const std::string name(name_view);
  if (auto e = deliver(*element.ref(), name); e != Error::Success) return e;
  std::shared_ptr<const sax::SetHook> hook;
  sax::Value stored = to_world(value);
  {
    std::lock_guard lock(sax::state().mu);
    auto& node = *element.ref()->node;
    if (auto r = node.set_refusals.find(name); r != node.set_refusals.end()) return r->second;
    if (auto h = node.set_hooks.find(name); h != node.set_hooks.end()) {
      hook = h->second;
    } else {
      if (!node.settable.count(name)) return Error::AttributeUnsupported;
      node.attributes[name] = std::move(stored);
      return Error::Success;
    }
  }
  // `stored` is moved from only on the path that has already returned, so it is whole here. The
  // shared pointer keeps the hook alive even if the node's is replaced while it runs.
  return (*hook)(stored);
}

Error action_names(const Element& element, std::vector<std::string>& out) {
  out.clear();
  if (!usable(element)) return Error::IllegalArgument;
  if (auto e = deliver(*element.ref(), "(action names)"); e != Error::Success) return e;
  std::lock_guard lock(sax::state().mu);
  for (const auto& [name, hook] : element.ref()->node->actions) out.push_back(name);
  return Error::Success;
}

Error perform_action(const Element& element, std::string_view name_view) {
  if (!usable(element)) return Error::IllegalArgument;
  const std::string name(name_view);
  if (auto e = deliver(*element.ref(), name); e != Error::Success) return e;
  std::shared_ptr<const sax::ActionHook> hook;
  {
    std::lock_guard lock(sax::state().mu);
    auto& node = *element.ref()->node;
    auto it = node.actions.find(name);
    if (it == node.actions.end()) return Error::ActionUnsupported;
    // Recorded before the hook runs, so an action whose hook then fails is listed too.
    node.performed.push_back(name);
    hook = it->second;
  }
  return hook && *hook ? (*hook)() : Error::Success;
}

// On the system-wide element this changes the default, and 0 restores kSystemDefaultTimeout. On
// others it is kept with the reference: copies of this Element share it, a handle made separately
// for the same node does not, and 0 makes deliver use the default.
Error set_messaging_timeout(const Element& element, float seconds) {
  // Written as a negated comparison so that NaN is refused along with negative numbers.
  if (!element || !(seconds >= 0)) return Error::IllegalArgument;
  auto& w = sax::state();
  std::lock_guard lock(w.mu);
  const auto& node = *element.ref()->node;
  w.timeouts.emplace_back(node.system_wide ? 0 : node.id, seconds);
  if (node.system_wide) {
    w.default_timeout = seconds > 0 ? seconds : kSystemDefaultTimeout;
  } else {
    element.ref()->timeout.store(seconds);
  }
  return Error::Success;
}

// Sends no message, so a hanging element answers at once. A failure set for the whole world
// outranks the node's own.
Error pid_of(const Element& element, pid_t& out) {
  out = 0;
  if (!usable(element)) return Error::IllegalArgument;
  auto& w = sax::state();
  std::lock_guard lock(w.mu);
  const auto& node = *element.ref()->node;
  if (w.every_pid_failure) return *w.every_pid_failure;
  if (node.pid_failure) return *node.pid_failure;
  // The pid travels with the reference: an element that is gone still has it.
  out = node.pid;
  return Error::Success;
}

// From the system-wide element the search spans all applications and sends no message; from
// another it is delivered first and keeps to that element's pid.
Error element_at(const Element& asked, float x, float y, std::optional<Element>& out) {
  out.reset();
  if (!asked) return Error::IllegalArgument;
  const auto& from = asked.ref()->node;
  if (!from->system_wide) {
    if (auto e = deliver(*asked.ref(), "(element at)"); e != Error::Success) return e;
  }
  std::shared_ptr<Node> found;
  {
    auto& w = sax::state();
    std::lock_guard lock(w.mu);
    if (w.element_at_failure) return *w.element_at_failure;
    // Runs backwards so that, where frames overlap, the node placed last wins.
    for (auto it = w.placed.rbegin(); it != w.placed.rend(); ++it) {
      auto n = node_locked(*it);
      if (!n || n->vanished || w.traits[n->pid].vanished || !n->frame) continue;
      if (!from->system_wide && n->pid != from->pid) continue;
      const Rect& f = *n->frame;
      const double px = x, py = y;
      // The left and top edges belong to the frame, the right and bottom do not: with x = 10 and
      // width = 20, 10 hits and 30 misses.
      if (px >= f.x && px < f.x + f.width && py >= f.y && py < f.y + f.height) {
        found = n;
        break;
      }
    }
  }
  if (!found) return Error::NoValue;
  out = Element::adopt(make_ref(std::move(found)));
  return Error::Success;
}

}  // namespace platform::ax
