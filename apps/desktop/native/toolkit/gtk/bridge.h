#pragma once
// The page bridge's wire format, apart from WebKit so that it can be tested
// without a display. A page's call reaches the program as one text, an
// envelope {"cmd": name, "args": value} or {"cmd": name, "bytes": base64};
// its answer goes back as one text, {"ok": true, "value": ...},
// {"ok": true, "bytes": base64} or {"ok": false, "error": text}, which the
// bridge script parses as data. Nothing crosses as script.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/command.h"
#include "util/result.h"

namespace tk::bridge {

// The name of the WebKit script world that holds the bridge's channel to the
// program. Page scripts run in another world and cannot reach it.
inline constexpr const char* kWorld = "velk-bridge";
// The script message handler of that world.
inline constexpr const char* kHandler = "velk";
// A page hears events exactly when this command is granted to it.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";

// An envelope larger than this is refused unread.
inline constexpr size_t kMaxCallBytes = 64 * 1024 * 1024;
// Calls of one web view that may wait for their answers at once; a further
// call is refused until some are answered.
inline constexpr size_t kMaxWaitingCalls = 1024;

struct Request {
  std::string name;
  Json payload = Json::object();
  RepeatedKeys repeated;  // of `payload`
  std::optional<std::string> bytes;
};

// Reads one envelope. The error says why it could not be read.
velk::Result<Request> read_request(std::string_view text);

// The text a page's bridge reads one answer from.
std::string answer_text(const Answer& answer);

// The refusal of a call that names a window or page without the right to it.
std::string refusal(std::string_view name);

// The refusal of a call beyond kMaxWaitingCalls.
std::string too_many(std::string_view name);

// The two user scripts: the page's `invoke` and `listen`, and the bridge's
// own world. Both are injected into the top frame of every page only.
std::string_view page_script();
std::string_view world_script();

// The body of the function that hands one event to the bridge's world; its
// arguments are "event", "payload" (JSON text) and "page" (the address the
// event is meant for: it is dropped when another origin's page is there).
std::string_view deliver_body();

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tk::bridge
