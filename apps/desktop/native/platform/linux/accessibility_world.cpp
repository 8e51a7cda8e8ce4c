/*
 * Keeps the shared world of nodes and carries references, messages and values between it and the
 * program. deliver decides whether a message gets through and how long it takes; to_program and
 * to_world turn values one way and the other, with elements held in the world as node ids.
 * node_locked needs the world's lock held, while deliver and to_program take it themselves and are
 * called without it.
 */
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/linux/accessibility_world.h"
#include "util/text.h"
#include "util/utf16.h"

namespace platform::world::ax {

// Made on first use and never destroyed, so code still running at exit can use it.
World& state() {
  static auto* w = new World;
  return *w;
}

// Counts references, not ElementRef objects: make_ref followed by one copy gives 2.
std::atomic<int64_t>& live() {
  static std::atomic<int64_t> n{0};
  return n;
}

std::shared_ptr<Node> node_locked(NodeId id) {
  auto& w = state();
  auto it = w.nodes.find(id);
  return it == w.nodes.end() ? nullptr : it->second;
}

namespace pax = platform::ax;
using pax::Element;
using pax::ElementRef;

ElementRef* make_ref(std::shared_ptr<Node> node) {
  live().fetch_add(1);
  auto* r = new ElementRef;
  r->node = std::move(node);
  return r;
}

void retain(ElementRef* r) {
  if (!r) return;
  r->refs.fetch_add(1);
  live().fetch_add(1);
}

void release(ElementRef* r) {
  if (!r) return;
  live().fetch_sub(1);
  // fetch_sub answers the count before the subtraction, so 1 means this was the last reference.
  if (r->refs.fetch_sub(1) == 1) delete r;
}

Error deliver(const ElementRef& ref, const std::string& name) {
  const auto& node = ref.node;
  std::shared_ptr<const MessageHook> hook;
  {
    std::lock_guard lock(state().mu);
    hook = node->message_hook;
  }
  // Runs unlocked and before the state below is read, so what it changes on the node already
  // affects this message.
  if (hook) (*hook)(name);
  std::optional<std::chrono::milliseconds> delay;
  bool hangs = false, vanished = false, known = true;
  float timeout = 0;
  std::shared_ptr<velk::Clock> clock;
  {
    auto& w = state();
    std::lock_guard lock(w.mu);
    clock = w.clock;
    ++node->messages;
    const AppTraits app = node->system_wide ? AppTraits{} : w.traits[node->pid];
    // The node's own delay replaces the application's, whereas hanging or vanishing in either one
    // is enough.
    delay = node->delay ? node->delay : app.delay;
    hangs = node->hangs || app.hangs;
    vanished = node->vanished || app.vanished;
    known = node->known_app;
    const float own = ref.timeout.load();
    timeout = own > 0 ? own : w.default_timeout;
  }
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<float>(timeout));
  // With a timeout of 0.25 the limit is 250 ms: a delay of 300 ms waits 250 and fails, one of 250
  // or less is waited out and goes on.
  if (hangs || (delay && *delay > limit)) {
    clock->sleep_for(limit);
    return Error::CannotComplete;
  }
  if (delay) clock->sleep_for(*delay);
  if (!known) return Error::CannotComplete;
  if (vanished) return Error::InvalidElement;
  return Error::Success;
}

pax::Value to_program(const Value& v) {
  struct Visit {
    pax::Value operator()(const pax::Text& t) const { return pax::Text{velk::text::utf8_lossy(t.text)}; }
    pax::Value operator()(const pax::AttributedText& t) const {
      return pax::AttributedText{velk::text::utf8_lossy(t.text)};
    }
    pax::Value operator()(const Text16& t) const { return pax::Text{velk::utf16::to_utf8(t.units)}; }
    pax::Value operator()(const pax::Number& n) const { return n; }
    pax::Value operator()(const pax::Boolean& b) const { return b; }
    pax::Value operator()(const pax::Point& p) const { return p; }
    pax::Value operator()(const pax::Size& s) const { return s; }
    pax::Value operator()(const pax::Rect& r) const { return r; }
    pax::Value operator()(const pax::Range& r) const { return r; }
    pax::Value operator()(const pax::Url& u) const { return pax::Url{velk::text::utf8_lossy(u.text)}; }
    pax::Value operator()(const Ref& r) const { return element_of(r.id); }
    pax::Value operator()(const RefList& l) const {
      pax::Elements out;
      for (auto id : l.ids) out.push_back(element_of(id));
      return out;
    }
    pax::Value operator()(const pax::Other& o) const { return o; }
    // Reached for a missing value only if the caller has not filtered it; copy_attribute and
    // copy_attributes do.
    pax::Value operator()(const Missing&) const { return pax::Other{"null"}; }

    static Element element_of(NodeId id) {
      std::shared_ptr<Node> n;
      {
        std::lock_guard lock(state().mu);
        n = node_locked(id);
      }
      // An id the world no longer holds becomes a vanished node that keeps the id, so same_as and
      // to_world still recognise it.
      if (!n) n = std::make_shared<Node>(Node{.id = id, .vanished = true});
      return Element::adopt(make_ref(std::move(n)));
    }
  };
  return std::visit(Visit{}, v);
}

// Elements shrink to their node's id, and an empty one becomes 0.
Value to_world(const pax::Value& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Element>) {
          return Ref{x ? x.ref()->node->id : 0};
        } else if constexpr (std::is_same_v<T, pax::Elements>) {
          RefList out;
          for (const auto& e : x) out.ids.push_back(e ? e.ref()->node->id : 0);
          return out;
        } else {
          return x;
        }
      },
      v);
}

}  // namespace platform::world::ax
