#pragma once
// A plain message (alert, dialog or sheet) open in the app in front: whether
// one waits, under a key that stays the same while it stays put, and its
// words once the person asks.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "toolkit/command.h"
#include "util/clock.h"
#include "util/result.h"

namespace tk {
class App;
}

namespace dialog {

struct Waiting {
  std::string app;
  std::optional<std::string> bundle_id;
  std::string key;
};
void to_json(tk::Json& j, const Waiting& w);

struct Message {
  std::string app;
  std::optional<std::string> bundle_id;
  std::vector<std::string> texts;
  std::vector<std::string> buttons;
};
void to_json(tk::Json& j, const Message& m);

struct InFront {
  std::string app;
  std::optional<std::string> bundle_id;
  platform::ax::Element element;
  int32_t pid = 0;
};
// Asks `late` before it reads each child of the window in its search for a
// sheet, and finds nothing once it answers true.
std::optional<InFront> message_in_front(const std::function<bool()>& late = {});
bool is_secret(const platform::ax::Element& element);

// Each under one deadline on `clock` that the search for a sheet spends too:
// past it, waiting finds nothing and read answers what it read by then.
std::optional<Waiting> waiting(velk::Clock& clock);
velk::Result<Message> read(velk::Clock& clock);

std::optional<Waiting> mac_message_waiting(tk::App& app);
velk::Result<Message> mac_message_read(tk::App& app);

}  // namespace dialog
