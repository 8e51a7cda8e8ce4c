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

// Dumps JSON for a page; invalid UTF-8 is replaced, never thrown on.
std::string to_text(const Json& j);

// A call as the page made it.
// Objects of a parsed payload that held a key twice, by their JSON pointer
// ("" is the payload itself), each with the first key it repeated. Kept apart
// from the value so that no payload can forge or carry the mark.
using RepeatedKeys = std::map<std::string, std::string, std::less<>>;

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

// A parsed payload. Objects that held a key twice keep the last value, as JSON
// readers do, and are listed in `repeated` so that records which must refuse
// duplicates can.
struct Payload {
  Json value;
  RepeatedKeys repeated;
};
// The error is the reader's description.
velk::Result<Payload> parse_payload(std::string_view text);
// The entries of `repeated` inside the value at `pointer`, relative to it.
RepeatedKeys repeated_under(const RepeatedKeys& repeated, std::string_view pointer);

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
