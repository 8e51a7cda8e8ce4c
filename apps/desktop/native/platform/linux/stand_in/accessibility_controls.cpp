/*
 * Drives the scripted accessibility tree that answers in place of a real one: callers build nodes,
 * give them attributes and hooks, and make reads, writes, lookups or whole apps fail, stall or
 * disappear. The tree lives in one shared state behind one mutex. Node controls look a node up by
 * id and change it in place, while the app-wide delay, hang and vanish switches go into traits
 * kept by pid. Attributes, message counts and timeouts are copied out under the lock, so a result
 * is a snapshot that later changes don't reach.
 */
#include "platform/linux/stand_in/accessibility.h"

#include "util/text.h"
#include "util/utf16.h"

namespace platform::stand_in::ax {

using namespace platform::ax;
using world::ax::kSystemDefaultTimeout;
using world::ax::live;
using world::ax::Node;
using world::ax::node_locked;
using world::ax::state;

namespace {

// The lock stays held while f runs, so f should only touch the node. An unknown id skips f without
// any sign: setters then do nothing and getters keep the value they started with.
template <class F>
void with_node(NodeId id, F&& f) {
  std::lock_guard lock(state().mu);
  if (auto n = node_locked(id)) f(*n);
}

NodeId add(pid_t pid, const std::string& role) {
  auto& w = state();
  std::lock_guard lock(w.mu);
  const NodeId id = w.next++;
  auto n = std::make_shared<Node>(Node{.id = id, .pid = pid});
  // An empty role leaves AXRole missing altogether, rather than set to an empty text.
  if (!role.empty()) n->attributes["AXRole"] = platform::ax::Text{role};
  w.nodes.emplace(id, std::move(n));
  return id;
}

}  // namespace

void reset() {
  auto& w = state();
  std::lock_guard lock(w.mu);
  // Elements may still share these nodes after the map lets go of them, so each is marked vanished
  // first. The id counter is not set back here, so a new node doesn't take over an id from before
  // the reset.
  for (auto& [id, n] : w.nodes) n->vanished = true;
  w.nodes.clear();
  w.apps.clear();
  w.traits.clear();
  w.placed.clear();
  w.default_timeout = kSystemDefaultTimeout;
  w.element_at_failure.reset();
  w.every_pid_failure.reset();
  w.application_fails = w.system_wide_fails = false;
  w.timeouts.clear();
  w.clock = velk::real_clock();
}

void use_clock(std::shared_ptr<velk::Clock> clock) {
  std::lock_guard lock(state().mu);
  state().clock = clock ? std::move(clock) : velk::real_clock();
}

NodeId add_app(pid_t pid) {
  const NodeId id = add(pid, "AXApplication");
  std::lock_guard lock(state().mu);
  // add has released the lock by now, so it can be taken again. A second app with the same pid
  // takes over this entry, while the earlier node stays in the tree.
  state().apps[pid] = id;
  return id;
}

NodeId add_element(pid_t pid, const std::string& role) { return add(pid, role); }

void set(NodeId node, const std::string& name, Value value) {
  with_node(node, [&](Node& n) { n.attributes[name] = std::move(value); });
}
void unset(NodeId node, const std::string& name) {
  with_node(node, [&](Node& n) { n.attributes.erase(name); });
}
std::optional<Value> get(NodeId node, const std::string& name) {
  std::optional<Value> out;
  with_node(node, [&](Node& n) {
    if (auto it = n.attributes.find(name); it != n.attributes.end()) out = it->second;
  });
  return out;
}
// Both text forms come back as UTF-8. A missing node, a missing attribute and a value of another
// type all give nullopt.
std::optional<std::string> text(NodeId node, const std::string& name) {
  auto v = get(node, name);
  if (!v) return std::nullopt;
  if (auto* t = std::get_if<platform::ax::Text>(&*v)) return velk::text::utf8_lossy(t->text);
  if (auto* t = std::get_if<Text16>(&*v)) return velk::utf16::to_utf8(t->units);
  return std::nullopt;
}
void settable(NodeId node, const std::string& name, bool on) {
  with_node(node, [&](Node& n) {
    if (on)
      n.settable.insert(name);
    else
      n.settable.erase(name);
  });
}
void fail_read(NodeId node, const std::string& name, Error error) {
  with_node(node, [&](Node& n) { n.read_failures[name] = error; });
}
void refuse_set(NodeId node, const std::string& name, Error error) {
  with_node(node, [&](Node& n) { n.set_refusals[name] = error; });
}
void on_set(NodeId node, const std::string& name, SetHook hook) {
  // Held through a shared pointer, so code that has copied the pointer can finish with the old
  // hook after a new one replaces it.
  with_node(node, [&](Node& n) { n.set_hooks[name] = std::make_shared<const SetHook>(std::move(hook)); });
}
void add_action(NodeId node, const std::string& name, ActionHook hook) {
  with_node(node, [&](Node& n) { n.actions[name] = std::make_shared<const ActionHook>(std::move(hook)); });
}
void on_message(NodeId node, MessageHook hook) {
  with_node(node, [&](Node& n) { n.message_hook = std::make_shared<const MessageHook>(std::move(hook)); });
}
void answer_after(NodeId node, std::chrono::milliseconds delay) {
  with_node(node, [&](Node& n) { n.delay = delay; });
}
void hang(NodeId node, bool on) {
  with_node(node, [&](Node& n) { n.hangs = on; });
}
void app_answers_after(pid_t pid, std::chrono::milliseconds delay) {
  std::lock_guard lock(state().mu);
  // Indexing creates the traits when the pid has none, so this also works before add_app.
  state().traits[pid].delay = delay;
}
void app_hangs(pid_t pid, bool on) {
  std::lock_guard lock(state().mu);
  state().traits[pid].hangs = on;
}
void vanish(NodeId node) {
  with_node(node, [&](Node& n) { n.vanished = true; });
}
void vanish_app(pid_t pid) {
  std::lock_guard lock(state().mu);
  state().traits[pid].vanished = true;
}
void place(NodeId node, platform::ax::Rect frame) {
  auto& w = state();
  std::lock_guard lock(w.mu);
  if (auto n = node_locked(node)) {
    n->frame = frame;
    // Ids are kept in the order of placing, and a node placed twice is listed twice.
    w.placed.push_back(node);
  }
}
void fail_element_at(std::optional<Error> error) {
  std::lock_guard lock(state().mu);
  state().element_at_failure = error;
}
void fail_pid(NodeId node, Error error) {
  with_node(node, [&](Node& n) { n.pid_failure = error; });
}
void fail_every_pid(std::optional<Error> error) {
  std::lock_guard lock(state().mu);
  state().every_pid_failure = error;
}
void fail_application(bool on) {
  std::lock_guard lock(state().mu);
  state().application_fails = on;
}
void fail_system_wide(bool on) {
  std::lock_guard lock(state().mu);
  state().system_wide_fails = on;
}

int64_t live_references() { return live().load(); }
float default_timeout() {
  std::lock_guard lock(state().mu);
  return state().default_timeout;
}
std::vector<std::pair<NodeId, float>> timeouts_set() {
  std::lock_guard lock(state().mu);
  return state().timeouts;
}
size_t messages(NodeId node) {
  size_t n = 0;
  with_node(node, [&](Node& x) { n = x.messages; });
  return n;
}
std::vector<std::string> performed(NodeId node) {
  std::vector<std::string> out;
  with_node(node, [&](Node& x) { out = x.performed; });
  return out;
}
// An empty element gives 0.
NodeId id_of(const platform::ax::Element& element) { return element ? element.ref()->node->id : 0; }

}  // namespace platform::stand_in::ax
