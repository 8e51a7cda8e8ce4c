#include <gtest/gtest.h>

#include <string>

#include "actions/power.h"
#include "actions_support.h"
#include "platform/linux/stand_in/power_sources.h"

using actions_support::ActionsScene;
using platform::PowerDescription;

namespace {

// The extra fields are written last, so a test can override a default, such as setting "Is
// Present" to false.
PowerDescription battery(PowerDescription extra) {
  PowerDescription d = {{"Type", std::string("InternalBattery")}, {"Is Present", true}};
  for (auto& [k, v] : extra) d[k] = v;
  return d;
}

// Replaces the whole source list with this one description, so an earlier case cannot affect the
// reading.
std::string read_json(PowerDescription d) {
  platform::stand_in::set_power_sources(std::vector<std::optional<PowerDescription>>{std::move(d)});
  const auto p = power::read();
  return p ? tk::Json(*p).dump() : "none";
}

// The minutes are given as raw JSON text so that null can appear without quotes. The text is
// compared exactly, so the field order matters.
std::string state(int percent, bool charging, bool plugged, const char* minutes) {
  return std::string(R"({"percent":)") + std::to_string(percent) + R"(,"charging":)" + (charging ? "true" : "false") +
         R"(,"plugged":)" + (plugged ? "true" : "false") + R"(,"minutesLeft":)" + minutes + "}";
}

}  // namespace

TEST(Power, ReadsTheFirstPresentInternalBattery) {
  using P = PowerDescription;
  const int64_t big = INT64_MAX;
  // Percent is current × 100 / max, cut to a whole number and held within 0 to 100: 2000 of 4000
  // gives 50, and 120 of 100 gives 100. A missing max counts as 100, and a missing or non-numeric
  // current as 0. Fractions are dropped before dividing: 57 of 100.5 gives 57, where exact
  // division would give 56. Half of INT64_MAX rounds down to 49. Minutes of zero or less become
  // null, and 5000000000 stops at the 32-bit maximum, 4294967295. Plugged and charging are read
  // from separate fields.
  const struct {
    P d;
    std::string out;
  } cases[] = {
      {{{"Current Capacity", int64_t{57}}, {"Max Capacity", int64_t{100}}}, state(57, false, false, "null")},
      {{{"Current Capacity", int64_t{2000}}, {"Max Capacity", int64_t{4000}}}, state(50, false, false, "null")},
      {{{"Current Capacity", int64_t{120}}, {"Max Capacity", int64_t{100}}}, state(100, false, false, "null")},
      {{{"Current Capacity", int64_t{1}}, {"Max Capacity", int64_t{0}}}, state(100, false, false, "null")},
      {{{"Current Capacity", int64_t{1}}, {"Max Capacity", int64_t{1}}}, state(100, false, false, "null")},
      {{{"Current Capacity", int64_t{42}}}, state(42, false, false, "null")},
      {{{"Current Capacity", int64_t{-5}}}, state(0, false, false, "null")},
      {{{"Max Capacity", int64_t{100}}}, state(0, false, false, "null")},
      // current × 100 past 64 bits is still divided exactly.
      {{{"Current Capacity", big}, {"Max Capacity", big}}, state(100, false, false, "null")},
      {{{"Current Capacity", big / 2}, {"Max Capacity", big}}, state(49, false, false, "null")},
      {{{"Current Capacity", 57.0}, {"Max Capacity", 100.5}}, state(57, false, false, "null")},
      {{{"Current Capacity", std::string("57")}}, state(0, false, false, "null")},
      {{{"Time to Empty", int64_t{-1}}}, state(0, false, false, "null")},
      {{{"Time to Empty", int64_t{0}}}, state(0, false, false, "null")},
      {{{"Time to Empty", int64_t{135}}}, state(0, false, false, "135")},
      {{{"Time to Empty", int64_t{5'000'000'000}}}, state(0, false, false, "4294967295")},
      {{{"Power Source State", std::string("AC Power")}, {"Is Charging", false}}, state(0, false, true, "null")},
      {{{"Power Source State", std::string("Battery Power")}, {"Is Charging", true}}, state(0, true, false, "null")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_json(battery(c.d)), c.out);

  EXPECT_EQ(read_json({{"Type", std::string("InternalBattery")}, {"Is Present", false}}), "none");
  EXPECT_EQ(read_json({{"Type", std::string("UPS")}}), "none");
  // A missing "Is Present" counts as present; only an explicit false hides the battery.
  EXPECT_EQ(read_json({{"Type", std::string("InternalBattery")}, {"Current Capacity", int64_t{3}}}),
            state(3, false, false, "null"));
  // An entry without a description and an absent battery are passed over, and then the first match
  // wins: 9, not 8.
  platform::stand_in::set_power_sources(std::vector<std::optional<PowerDescription>>{
      std::nullopt, battery({{"Is Present", false}}), battery({{"Current Capacity", int64_t{9}}}),
      battery({{"Current Capacity", int64_t{8}}})});
  EXPECT_EQ(tk::Json(*power::read()).dump(), state(9, false, false, "null"));
  // Here the list itself is missing, unlike the empty entry inside a list above.
  platform::stand_in::set_power_sources(std::nullopt);
  EXPECT_FALSE(power::read());
}

using PowerEvents = ActionsScene;

TEST_F(PowerEvents, OneEventPerChangeToMainAfterAnyInstalls) {
  EXPECT_EQ(outcome("mac_power"), "null");
  platform::stand_in::set_power_sources(
      std::vector<std::optional<PowerDescription>>{battery({{"Current Capacity", int64_t{80}}})});
  EXPECT_EQ(outcome("mac_power"), state(80, false, false, "null"));

  // Installing twice must leave one watcher, or each change would be announced twice.
  power::install(*shell.app);
  power::install(*shell.app);
  EXPECT_EQ(platform::stand_in::power_watchers(), 1u);
  // The main queue is run before the sent list is read, so that an event waiting there is counted.
  // Other events are filtered out.
  const auto power_events = [&] {
    shell.app->drain_main_queue();
    std::vector<tk::HeadlessBackend::Sent> sent;
    for (const auto& s : shell.backend->sent())
      if (s.event == "velkos://power") sent.push_back(s);
    return sent;
  };
  platform::stand_in::notify_power_change();
  auto sent = power_events();
  // Stops the test here if nothing was sent, since the next lines index the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "main");
  EXPECT_EQ(sent[0].payload, state(80, false, false, "null"));

  platform::stand_in::set_power_sources(std::vector<std::optional<PowerDescription>>{});
  platform::stand_in::notify_power_change();
  EXPECT_EQ(power_events().size(), 1u);
}
