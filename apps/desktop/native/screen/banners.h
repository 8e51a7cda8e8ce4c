#pragma once
// The Notification Center's banners on screen, read off its windows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "toolkit/command.h"
#include "util/clock.h"

namespace tk {
class App;
}

namespace banners {

struct Banner {
  std::optional<std::string> description;
  std::vector<std::string> texts;
};
void to_json(tk::Json& j, const Banner& b);

struct BannersProbe {
  bool running = false;
  uint64_t on_screen = 0;
  std::vector<std::string> subroles;
};
void to_json(tk::Json& j, const BannersProbe& p);

std::optional<int32_t> center_pid();
// The attribute as a list of elements (each with a 0.25 s messaging
// timeout); empty when it is not one.
std::vector<platform::ax::Element> elements(const platform::ax::Element& element, std::string_view name);
// Both searches stop at their deadline on `clock` with what they found.
std::vector<Banner> banners(velk::Clock& clock);
BannersProbe probe(velk::Clock& clock);

std::vector<Banner> mac_banners(tk::App& app);
BannersProbe mac_banners_probe(tk::App& app);

}  // namespace banners
