#pragma once
// Things, an outside to-do app, through its scripts: whether it is
// installed, its open and completed to-dos, and adding, moving and ticking
// off one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "personal/todos_records.h"
#include "toolkit/app.h"
#include "util/clock.h"
#include "util/result.h"

namespace things {

inline constexpr std::string_view kBundleId = "com.culturedcode.ThingsMac";

// Whether the workspace knows where Things is installed; running or not.
bool installed();

// One Things script with its arguments: its output without the line ends at
// its end, or the error to answer.
velk::Result<std::string> things(std::string_view script, const std::vector<std::string>& args);

// Milliseconds since 1970 by the clock's calendar time; 0 before 1970.
double now_ms(const velk::Clock& clock);

// The open to-dos answer at `now`; nothing when it holds no character 30.
std::optional<todos::Todos> parse_open(std::string_view answer, double now);
// One to-do record at `now`, or nothing when it makes no to-do.
std::optional<todos::Todo> parse_row(std::string_view record, double now);
// A field of seconds from `now`, as a moment on a whole minute; nothing when
// it does not read as a number or the moment lies beyond any date.
std::optional<double> moment(std::string_view text, double now);
// Trimmed and cut to 300 characters, with no mark.
std::string clip_chars(std::string_view text);

struct NamedList {
  std::string name;
  std::string kind;  // "project" or "area"
  bool operator==(const NamedList&) const = default;
};
std::vector<NamedList> named_lists(std::string_view answer);

struct ListChoice {
  std::string kind;  // "list", "project" or "area"
  std::string name;
  bool operator==(const ListChoice&) const = default;
};
// The built-in list, project or area whose whole name is `name`, letter case
// aside; built-in lists first.
std::optional<ListChoice> which_list(std::string_view name, const std::vector<NamedList>& lists);

// At most `max` characters, and no control character once trimmed.
bool valid_text(std::string_view text, size_t max);
// A to-do id: not empty and no leading "-" once trimmed, at most 200 bytes,
// no control character.
bool valid_id(std::string_view id);

// The commands.
bool mac_things_installed();
velk::Result<todos::Todos> mac_things_todos(tk::App& app, const std::optional<std::string>& list);
velk::Result<std::vector<todos::Todo>> mac_things_done(tk::App& app, double from, double to);
velk::Result<std::string> mac_things_add(const std::string& title, const std::optional<std::string>& list,
                                         const std::optional<std::string>& notes, std::optional<int32_t> year,
                                         std::optional<uint32_t> month, std::optional<uint32_t> day);
velk::Result<std::string> mac_things_move(const std::string& id, int32_t year, uint32_t month, uint32_t day);
velk::Result<std::string> mac_things_complete(const std::string& id);

}  // namespace things
