#pragma once
// The in-memory Accessibility world: apps, their elements and the handles the
// program holds, which the stand-in's controls build and observe.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/accessibility.h"
#include "util/clock.h"

namespace platform::world::ax {

using platform::ax::Error;
using NodeId = uint64_t;

// Attribute values as the world holds them.
struct Ref {
  NodeId id = 0;
};
struct RefList {
  std::vector<NodeId> ids;
};
// A string given as UTF-16 code units, unpaired surrogates allowed.
struct Text16 {
  std::u16string units;
};
// A missing value: the read succeeds and gives nothing.
struct Missing {};
using Value = std::variant<platform::ax::Text, platform::ax::AttributedText, Text16, platform::ax::Number,
                           platform::ax::Boolean, platform::ax::Point, platform::ax::Size, platform::ax::Rect,
                           platform::ax::Range, platform::ax::Url, Ref, RefList, platform::ax::Other, Missing>;

using SetHook = std::function<Error(const Value& value)>;
using ActionHook = std::function<Error()>;
using MessageHook = std::function<void(const std::string& name)>;

inline constexpr float kSystemDefaultTimeout = 6.0f;

struct Node {
  NodeId id = 0;
  pid_t pid = 0;
  bool system_wide = false;
  bool known_app = true;  // an application element of a pid no app answers for
  bool vanished = false;
  std::map<std::string, Value> attributes;
  std::set<std::string> settable;
  std::map<std::string, Error> read_failures, set_refusals;
  std::map<std::string, std::shared_ptr<const SetHook>> set_hooks;
  std::map<std::string, std::shared_ptr<const ActionHook>> actions;
  std::shared_ptr<const MessageHook> message_hook;
  std::optional<std::chrono::milliseconds> delay;
  bool hangs = false;
  std::optional<platform::ax::Rect> frame;
  std::optional<Error> pid_failure;
  size_t messages = 0;
  std::vector<std::string> performed;
};

struct AppTraits {
  std::optional<std::chrono::milliseconds> delay;
  bool hangs = false;
  bool vanished = false;
};

struct World {
  std::mutex mu;
  NodeId next = 1;
  std::map<NodeId, std::shared_ptr<Node>> nodes;
  std::map<pid_t, NodeId> apps;
  std::map<pid_t, AppTraits> traits;
  std::vector<NodeId> placed;  // bottom first
  std::shared_ptr<Node> system = std::make_shared<Node>(Node{.system_wide = true});
  float default_timeout = kSystemDefaultTimeout;
  std::optional<Error> element_at_failure, every_pid_failure;
  bool application_fails = false, system_wide_fails = false;
  std::vector<std::pair<NodeId, float>> timeouts;
  std::shared_ptr<velk::Clock> clock = velk::real_clock();
};

// Never destroyed: detached threads may still hold handles at exit.
World& state();
// Handles the program holds now.
std::atomic<int64_t>& live();
// The node, or nullptr; under the world's lock.
std::shared_ptr<Node> node_locked(NodeId id);

}  // namespace platform::world::ax

namespace platform::ax {
struct ElementRef;
}

namespace platform::world::ax {

// A handle that holds the node, counted among the program's handles.
platform::ax::ElementRef* make_ref(std::shared_ptr<Node> node);
void retain(platform::ax::ElementRef* r);
void release(platform::ax::ElementRef* r);
// The cost of one message to the element, on the injected clock, and
// whether it is answered at all.
Error deliver(const platform::ax::ElementRef& ref, const std::string& name);
// A value as the program gets it (handles made for references), and as the
// world keeps a value the program sets.
platform::ax::Value to_program(const Value& v);
Value to_world(const platform::ax::Value& v);

}  // namespace platform::world::ax

namespace platform::ax {

struct ElementRef {
  std::shared_ptr<world::ax::Node> node;
  std::atomic<int> refs{1};
  std::atomic<float> timeout{0};  // 0: the process-wide default
};

}  // namespace platform::ax
