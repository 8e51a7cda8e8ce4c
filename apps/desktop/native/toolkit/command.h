#pragma once
// The command path: one call from a page in, exactly one answer out. Every
// call passes the access check first; "plugin:" names then go to the
// toolkit's own operations, all others to the application's dispatcher.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/once_function.h"
#include "util/result.h"

namespace tk {

using Json = nlohmann::ordered_json;

// The value, or null where there is none, as answers show a missing field.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Dumps JSON for a page; invalid UTF-8 is replaced, never thrown on.
std::string to_text(const Json& j);

// Objects of a parsed payload that held a key twice, each with the first key
// it repeated, placed by JSON pointer ("" is the payload itself). Kept apart
// from the value so that no payload can forge or carry the mark. The marks
// sit in a tree of pointer tokens rather than under whole pointers, which
// would cost the depth (or a long key) once per mark.
class RepeatedKeys {
 public:
  // A place in the value, walked down from the top.
  class Place {
   public:
    Place() = default;
    // A member by its key as written in the object (not escaped), or an
    // element by its index.
    Place child(std::string_view key) const;
    Place child(size_t index) const;
    // The first key the object here repeated, or null.
    const std::string* key() const;

   private:
    friend class RepeatedKeys;
    Place(const RepeatedKeys* tree, size_t node) : tree_(tree), node_(node) {}
    const RepeatedKeys* tree_ = nullptr;
    size_t node_ = 0;
  };

  Place top() const;
  // The place a JSON pointer names, tokens escaped as pointers escape them.
  Place at(std::string_view pointer) const;
  // The marks inside the value at `pointer`, relative to it: copied, or
  // taken from a tree that is no longer needed at the cost of the pointer.
  RepeatedKeys under(std::string_view pointer) const&;
  RepeatedKeys under(std::string_view pointer) &&;
  // Every mark by its whole pointer. Pointers grow with the depth, so this is
  // for tests and logs, not for payloads as pages send them.
  std::map<std::string, std::string> by_pointer() const;

  // Building: the node for `token` under `node` (made when missing), the
  // first repeated key of the object at `node`, and forgetting the value of a
  // key that a later value replaced.
  size_t top_node();
  size_t child_node(size_t node, std::string_view token);
  void mark(size_t node, std::string_view key);
  void forget(size_t node, std::string_view token);

 private:
  struct Node {
    std::optional<std::string> key;
    std::map<std::string, size_t, std::less<>> children;
  };
  std::vector<Node> nodes_;
  size_t top_ = 0;  // the node of the value's top, when there are nodes
};

// Nesting deeper than this refuses the payload.
inline constexpr size_t kMaxPayloadDepth = 512;

// A call as the page made it.

struct Invoke {
  std::string name;
  Json payload = Json::object();     // the arguments, unless the page sent bytes
  std::optional<std::string> bytes;  // a raw byte payload
  std::string label;                 // the calling window
  std::string page_url;              // the address of the calling page
  RepeatedKeys repeated;             // objects of `payload` that held a key twice
};

// What a call answers on success: JSON, or raw bytes for the few commands
// that answer bytes.
struct Response {
  Json json;
  std::optional<std::string> bytes;
  Response() = default;
  Response(Json j) : json(std::move(j)) {}  // NOLINT: implicit on purpose
  static Response raw(std::string b) {
    Response r;
    r.bytes = std::move(b);
    return r;
  }
};

using Answer = velk::Result<Response>;
using Reply = velk::OnceFn<void(Answer)>;

// A parsed payload. Objects that held a key twice keep the last value in the
// first key's place, as JSON readers do, and are listed in `repeated` so that
// records which must refuse duplicates can.
struct Payload {
  Json value;
  RepeatedKeys repeated;
};
// Time and memory in proportion to the text. The error is the reader's
// description, or kTooDeep past kMaxPayloadDepth levels of nesting.
velk::Result<Payload> parse_payload(std::string_view text);
inline constexpr std::string_view kTooDeep = "it nests deeper than 512 levels";

// Access rules, resolved.
struct Grant {
  enum class Origin { Local, Remote };
  Origin origin = Origin::Local;
  std::string window = "*";  // label pattern
  std::optional<int> scope;  // a command scope
};

struct AccessRules {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::vector<std::string> denied;
  std::string remote = "http://localhost:24752/*";  // pattern of remote pages
  std::map<int, std::vector<Json>> command_scopes;  // allowed entries
  std::map<std::string, std::vector<Json>, std::less<>> facility_scopes;
};

// The internal operation that hands over a streaming channel's data; it is
// never checked.
inline constexpr std::string_view kChannelFetch = "plugin:__channel__|fetch";

// "*" matches any run of characters, every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The grants that let this page in this window make this call, or nothing.
std::optional<std::vector<Grant>> check_access(const AccessRules& rules, std::string_view name, std::string_view label,
                                               std::string_view page_url);

// The allowed scope entries of a facility call: the command scopes the grants
// name, then the facility's own.
std::vector<Json> scope_entries(const AccessRules& rules, std::string_view facility, const std::vector<Grant>& grants);

}  // namespace tk
