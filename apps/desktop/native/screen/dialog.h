#pragma once
// A plain message (alert, dialog or sheet) open in the app in front: whether
// one waits, under a key that stays the same while it stays put, and its
// words once the person asks.
#include <cstdint>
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
std::optional<InFront> message_in_front();
bool is_secret(const platform::ax::Element& element);

// Each under its own deadline on `clock`.
std::optional<Waiting> waiting(velk::Clock& clock);
velk::Result<Message> read(velk::Clock& clock);

std::optional<Waiting> mac_message_waiting(tk::App& app);
velk::Result<Message> mac_message_read(tk::App& app);

}  // namespace dialog
