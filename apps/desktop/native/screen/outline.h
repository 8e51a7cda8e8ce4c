#pragma once
// The outline of another app's window: a numbered list of the controls a
// person could use and the plain words shown, each control remembered with
// its element so that a step acts on exactly what was shown.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "toolkit/command.h"
#include "util/clock.h"
#include "util/result.h"

namespace tk {
class App;
}

namespace ui {

struct UiControl {
  uint64_t id = 0;
  std::string kind;
  std::string label;
  std::optional<std::string> value;
  std::vector<std::string> states;
};
void to_json(tk::Json& j, const UiControl& c);

struct UiOutline {
  std::string app;
  std::string bundle;
  std::string window;
  uint64_t generation = 0;
  std::vector<UiControl> controls;
  std::vector<std::string> texts;
  bool truncated = false;
};
void to_json(tk::Json& j, const UiOutline& o);

// An owned, retained element and the reads the outline makes of it.
class Ax {
 public:
  explicit Ax(platform::ax::Element element) : element_(std::move(element)) {}
  const platform::ax::Element& element() const { return element_; }
  std::optional<bool> flag(std::string_view name) const;
  std::optional<double> number(std::string_view name) const;
  // With a messaging timeout of 0.25 s each.
  std::vector<Ax> children() const;
  std::optional<std::string> titled_by() const;

 private:
  platform::ax::Element element_;
};

struct Outlined {
  std::string app;
  std::string bundle_id;
  int32_t pid = 0;
  uint64_t generation = 0;
  std::vector<std::pair<UiControl, Ax>> controls;
};

// The app's outline memory: the generation counter and the last outline,
// each behind its own lock, which a holder that fails marks broken for good.
struct Memory {
  std::mutex generation_mu;
  uint64_t next_generation = 0;
  bool generation_broken = false;
  std::mutex last_mu;
  std::optional<Outlined> last;
  bool last_broken = false;
};

std::optional<std::string> kind_of(std::string_view role, const std::optional<std::string>& subrole);
bool is_field(std::string_view kind);
std::optional<std::string> label_of(const Ax& element, std::string_view kind);
// Up to 3 words from up to 5 levels below the element; stops when
// `expired` says the walk's time is up.
void words_inside(const Ax& element, int depth, std::vector<std::string>& words,
                  const std::function<bool()>& expired = {});
// The slider value as the shortest plain decimal; nothing when not finite.
std::optional<std::string> plain_number(double value);

// The vertical scroll bar of the nearest scroll area among the element and
// its first seven ancestors; nothing when there is none or a parent cannot be
// read.
std::optional<platform::ax::Element> scroll_bar(const platform::ax::Element& element);
// The item of the element's menus whose title equals the option (trimmed,
// ignoring case), else the first that contains it; with the titles seen (at
// most 20) for naming them when nothing matched. `expired` is asked before
// each menu and item is read; once it answers true the walk ends, late, with
// no item.
struct MenuOption {
  std::optional<platform::ax::Element> item;
  std::vector<std::string> titles;
  bool late = false;
};
MenuOption menu_option(const platform::ax::Element& element, std::string_view option,
                       const std::function<bool()>& expired = {});

// The outline of the named app's window (the front app's without a name).
velk::Result<UiOutline> outline(Memory& memory, velk::Clock& clock, std::optional<std::string> app);

// The command's body.
velk::Result<UiOutline> mac_ui_outline(tk::App& app, std::optional<std::string> name);

}  // namespace ui
