#pragma once
// The Accessibility stand-in's controls: a world of apps and their elements
// that tests build, hooks with which a fake app reacts, and the counts that
// show what the program did to it.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/linux/accessibility_world.h"
#include "util/clock.h"

namespace platform::stand_in::ax {

using platform::ax::Error;
using NodeId = world::ax::NodeId;
using Ref = world::ax::Ref;
using RefList = world::ax::RefList;
using Text16 = world::ax::Text16;
using Missing = world::ax::Missing;
using Value = world::ax::Value;
using SetHook = world::ax::SetHook;
using ActionHook = world::ax::ActionHook;
using MessageHook = world::ax::MessageHook;

// Empties the world: no apps, no elements, every switch off, the default
// messaging timeout back to 6 s, the real clock. Handles the program still
// holds stay counted and read as gone.
void reset();

// The clock on which slow and hanging elements spend their time (nullptr:
// the real one again).
void use_clock(std::shared_ptr<velk::Clock> clock);

// An app's element, the one application(pid) reaches (role AXApplication).
NodeId add_app(pid_t pid);
// An element of the app with that pid, with the given AXRole (none when
// empty).
NodeId add_element(pid_t pid, const std::string& role = "");

void set(NodeId node, const std::string& name, Value value);
void unset(NodeId node, const std::string& name);
std::optional<Value> get(NodeId node, const std::string& name);
// The attribute's text as UTF-8 when it holds a string, else nothing.
std::optional<std::string> text(NodeId node, const std::string& name);

void settable(NodeId node, const std::string& name, bool on = true);
// Every read of the attribute answers this error.
void fail_read(NodeId node, const std::string& name, Error error);
// Every set of the attribute answers this error and changes nothing.
void refuse_set(NodeId node, const std::string& name, Error error = Error::CannotComplete);
// Runs instead of storing the value (the fake app reacts, or accepts and does
// nothing); its answer is the set's answer. Called without the world's lock.
void on_set(NodeId node, const std::string& name, SetHook hook);
// A named action; the hook (if any) runs when it is performed and answers.
void add_action(NodeId node, const std::string& name, ActionHook hook = {});
// Runs before each message to the element (read, set, action), with the
// attribute or action name; it may change the world.
void on_message(NodeId node, MessageHook hook);

// An element (or every element of an app) that takes this long to answer
// each message, on the injected clock; one that hangs never answers. A
// message waits at most the messaging timeout of the handle it goes
// through, then fails with CannotComplete.
void answer_after(NodeId node, std::chrono::milliseconds delay);
void hang(NodeId node, bool on = true);
void app_answers_after(pid_t pid, std::chrono::milliseconds delay);
void app_hangs(pid_t pid, bool on = true);

// The element, or every element of the app, is gone: messages answer
// InvalidElement.
void vanish(NodeId node);
void vanish_app(pid_t pid);

// Where the element lies on the screen, for the element at a point; the
// last placed is on top.
void place(NodeId node, platform::ax::Rect frame);
// The element at a point answers this error while set.
void fail_element_at(std::optional<Error> error);
// Reading the pid of this element (or of any) answers this error while set.
void fail_pid(NodeId node, Error error);
void fail_every_pid(std::optional<Error> error);
// application() and system_wide() give nothing while set.
void fail_application(bool on);
void fail_system_wide(bool on);

// Observations.
int64_t live_references();  // handles the program holds now
float default_timeout();    // the process-wide messaging timeout, seconds
// Every timeout the program set, in order: the element and the seconds
// (the system-wide element is 0).
std::vector<std::pair<NodeId, float>> timeouts_set();
size_t messages(NodeId node);  // messages that reached the element
std::vector<std::string> performed(NodeId node);
// The element a handle stands for (0 for the system-wide element).
NodeId id_of(const platform::ax::Element& element);

}  // namespace platform::stand_in::ax
