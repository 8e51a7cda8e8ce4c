// The local calendar reads TZ as the C library does: each zone, path or rule
// gives the same civil times as localtime_r and mktime under the same TZ.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "env_support.h"
#include "files_support.h"
#include "platform/linux/stand_in/local_calendar.h"
#include "platform/local_calendar.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;
namespace lc = platform::local_calendar;
using files_support::read_file;
using files_support::TempDir;
using files_support::write_file;

// TZ for a scope, with the C library told of each change.
class PinnedTz {
 public:
  explicit PinnedTz(const std::optional<std::string>& tz) : env_("TZ", tz) { ::tzset(); }

 private:
  // Destroyed last, once env_ has put TZ back.
  struct Retell {
    ~Retell() { ::tzset(); }
  } retell_;
  testing_support::ScopedEnv env_;
};

// Seconds since 1970 of a UTC time.
int64_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(::timegm(&t));
}

std::string shown(const std::optional<std::string>& tz) { return tz ? "TZ=\"" + *tz + "\"" : "TZ unset"; }

TEST(LocalCalendar, ReadsTzAsTheCLibraryDoes) {
  const TempDir dir("velk-zone");
  // A zone file outside the zone folder, and a file that is no zone file.
  const fs::path copy = dir / "zone";
  write_file(copy, read_file("/usr/share/zoneinfo/America/New_York"));
  const fs::path text = dir / "notes.txt";
  write_file(text, "not a zone\n");

  const std::vector<std::optional<std::string>> zones = {
      std::nullopt,
      "Europe/Berlin",
      ":Europe/Berlin",
      "/usr/share/zoneinfo/Europe/Berlin",
      ":/usr/share/zoneinfo/Europe/Berlin",
      "/etc/localtime",
      ":/etc/localtime",
      copy.string(),
      ":" + copy.string(),
      "Asia/Kolkata",
      "Australia/Lord_Howe",
      // Past their listed changes, rules whose changes come at -1:00.
      "America/Nuuk",
      "America/Godthab",
      "America/Scoresbysund",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      // Changes with a sign or hours of three digits, in the north and the
      // south.
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
      "<-03>3<-02>,M3.2.0/-25:30,M11.1.0/100",
      "XXX3YYY,J60/+26,300/-1:30:15",
      "<+11>-11<+12>,M10.1.0/167,M4.1.0/-3",
      "EST5EDT,",  // summer time without its dates
      ":CET-1CEST,M3.5.0,M10.5.0/3",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",
      "<+0530>-5:30",
      "JST-9",
      "EST5EDT",
      "AAA5BBB",  // summer time without a rule of its own
      // Where the C library ends at UTC.
      "",
      ":",
      "Nowhere/Zone",
      "garbage",
      text.string(),
  };
  // Away from any change of offset, so each local time names one moment.
  const std::vector<int64_t> moments = {
      utc(2024, 1, 15, 12, 34, 56), utc(2024, 7, 15, 12, 34, 56),
      utc(1975, 6, 1, 0, 20),       utc(1850, 1, 1, 0, 0),  // before any zone's first change
      utc(2050, 7, 1, 6, 7),                                // past the files' listed changes
      utc(2050, 12, 21, 22, 27),
  };
  for (const auto& tz : zones) {
    const PinnedTz pinned(tz);
    for (const int64_t t : moments) {
      const time_t at = static_cast<time_t>(t);
      struct tm want {};
      ASSERT_NE(::localtime_r(&at, &want), nullptr);
      const auto got = lc::components_of(static_cast<double>(t), true);
      EXPECT_EQ(got.year, want.tm_year + 1900) << shown(tz) << " at " << t;
      EXPECT_EQ(got.month, want.tm_mon + 1) << shown(tz) << " at " << t;
      EXPECT_EQ(got.day, want.tm_mday) << shown(tz) << " at " << t;
      EXPECT_EQ(got.hour, want.tm_hour) << shown(tz) << " at " << t;
      EXPECT_EQ(got.minute, want.tm_min) << shown(tz) << " at " << t;

      struct tm local {};
      local.tm_year = want.tm_year;
      local.tm_mon = want.tm_mon;
      local.tm_mday = want.tm_mday;
      local.tm_hour = want.tm_hour;
      local.tm_min = want.tm_min;
      local.tm_isdst = -1;
      const time_t back = ::mktime(&local);
      const auto moment = lc::date_of({want.tm_year + 1900, want.tm_mon + 1, want.tm_mday, want.tm_hour, want.tm_min});
      ASSERT_TRUE(moment) << shown(tz) << " at " << t;
      EXPECT_EQ(static_cast<int64_t>(*moment), static_cast<int64_t>(back)) << shown(tz) << " at " << t;
    }
  }
}

// Every zone the system lists, past the changes its file lists (from 2038
// on, where its footer rule decides), gives the local times the C library
// gives: moments 5 days and 7 hours apart over three years, each hour of the
// day in turn.
TEST(LocalCalendar, EveryZoneAgreesWithTheCLibraryAfterItsListedChanges) {
  const fs::path root = "/usr/share/zoneinfo";
  std::vector<std::string> zones;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (!entry.is_regular_file() || rel.starts_with("posix") || rel.starts_with("right")) continue;
    if (read_file(entry.path()).compare(0, 4, "TZif") == 0) zones.push_back(rel);
  }
  ASSERT_GT(zones.size(), 300u);
  int disagreements = 0;
  for (const auto& zone : zones) {
    const PinnedTz pinned(zone);
    for (int64_t t = utc(2038, 2, 1, 0, 0); t < utc(2041, 2, 1, 0, 0) && disagreements < 20;
         t += 5 * 86400 + 7 * 3600) {
      const time_t at = static_cast<time_t>(t);
      struct tm want {};
      ASSERT_NE(::localtime_r(&at, &want), nullptr);
      const auto got = lc::components_of(static_cast<double>(t), true);
      if (got.day != want.tm_mday || got.hour != want.tm_hour || got.minute != want.tm_min) {
        ++disagreements;
        ADD_FAILURE() << zone << " at " << t << ": " << *got.hour << ":" << *got.minute << ", the C library "
                      << want.tm_hour << ":" << want.tm_min;
      }
    }
  }
}

// Where mktime's choice is its own: a skipped or repeated local time takes the
// offset in force before the change, whether the zone comes from a name, a
// path or a rule.
TEST(LocalCalendar, SkippedAndRepeatedTimesAlikeForNamesPathsAndRules) {
  const TempDir dir("velk-zone");
  const fs::path copy = dir / "zone";
  write_file(copy, read_file("/usr/share/zoneinfo/America/New_York"));
  struct Case {
    std::string tz;
    lc::Components local;
    int64_t moment;
  };
  const std::vector<Case> cases = {
      // Berlin: 02:30 is skipped on 2024-03-31 (moves on to 03:30 CEST) and
      // repeated on 2024-10-27 (the earlier, CEST, moment).
      {"Europe/Berlin", {2024, 3, 31, 2, 30}, utc(2024, 3, 31, 1, 30)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 3, 31, 2, 30}, utc(2024, 3, 31, 1, 30)},
      {"Europe/Berlin", {2024, 10, 27, 2, 30}, utc(2024, 10, 27, 0, 30)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 10, 27, 2, 30}, utc(2024, 10, 27, 0, 30)},
      {":/usr/share/zoneinfo/Europe/Berlin", {2024, 10, 27, 2, 30}, utc(2024, 10, 27, 0, 30)},
      // New York: 02:30 skipped on 2024-03-10, 01:30 repeated on 2024-11-03.
      {copy.string(), {2024, 3, 10, 2, 30}, utc(2024, 3, 10, 7, 30)},
      {"EST5EDT,M3.2.0,M11.1.0", {2024, 3, 10, 2, 30}, utc(2024, 3, 10, 7, 30)},
      {copy.string(), {2024, 11, 3, 1, 30}, utc(2024, 11, 3, 5, 30)},
      {"EST5EDT,M3.2.0,M11.1.0", {2024, 11, 3, 1, 30}, utc(2024, 11, 3, 5, 30)},
      // Nuuk after its listed changes, and its rule: the change in March is
      // at 23:00 on the Saturday (-1:00 on Sunday), so 23:30 is skipped; in
      // October at midnight, so 23:30 on the Saturday comes twice.
      {"America/Nuuk", {2050, 3, 26, 23, 30}, utc(2050, 3, 27, 1, 30)},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", {2050, 3, 26, 23, 30}, utc(2050, 3, 27, 1, 30)},
      {"America/Nuuk", {2050, 10, 29, 23, 30}, utc(2050, 10, 30, 0, 30)},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", {2050, 10, 29, 23, 30}, utc(2050, 10, 30, 0, 30)},
      // Summer time in the south crosses the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", {2025, 1, 1, 0, 0}, utc(2024, 12, 31, 13, 0)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", {2025, 10, 5, 2, 30}, utc(2025, 10, 4, 16, 30)},
  };
  for (const auto& c : cases) {
    const PinnedTz pinned(c.tz);
    const auto moment = lc::date_of(c.local);
    ASSERT_TRUE(moment) << c.tz;
    EXPECT_EQ(static_cast<int64_t>(*moment), c.moment) << c.tz << " " << *c.local.month << "-" << *c.local.day;
  }
}

// The calendar reaches thousands of years past any rule's listed years.
TEST(LocalCalendar, RulesHoldAtTheEdgesOfTheYears) {
  for (const char* tz : {"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin", "AEST-10AEDT,M10.1.0,M4.1.0/3"}) {
    const PinnedTz pinned(tz);
    for (const int year : {-32766, 32766}) {
      for (const int month : {1, 7, 12}) {
        const lc::Components local{year, month, month == 12 ? 31 : 1, month == 1 ? 0 : 23, 30};
        const auto moment = lc::date_of(local);
        ASSERT_TRUE(moment) << tz << " " << year;
        const auto again = lc::components_of(*moment, true);
        EXPECT_EQ(again.year, local.year) << tz << " " << year << "-" << month;
        EXPECT_EQ(again.month, local.month) << tz << " " << year << "-" << month;
        EXPECT_EQ(again.day, local.day) << tz << " " << year << "-" << month;
        EXPECT_EQ(again.hour, local.hour) << tz << " " << year << "-" << month;
        EXPECT_EQ(again.minute, local.minute) << tz << " " << year << "-" << month;
      }
    }
  }
}

// A zone file of one offset, `hours` east of UTC (0 to 9), with no changes:
// what zic writes for a fixed zone, version 2, whose footer says the same.
std::string fixed_zone(int hours) {
  const auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // No changes, no leap seconds, one type, four bytes of abbreviations.
  const std::string header =
      std::string("TZif2") + std::string(15, '\0') + be32(0) + be32(0) + be32(0) + be32(0) + be32(1) + be32(4);
  const std::string data = be32(uint32_t(hours * 3600)) + std::string{'\0', '\0'} + std::string("ZZZ\0", 4);
  return header + data + header + data + "\nZZZ-" + std::to_string(hours) + "\n";
}

// The local hour at noon UTC.
int hour_at_noon() { return lc::components_of(static_cast<double>(utc(2024, 7, 15, 12, 0)), true).hour.value_or(-1); }

// Waits until a change made now would get a later change time than `path`
// has: the kernel may stamp changes with a clock that moves only every few
// milliseconds.
void wait_for_a_later_change_time(const fs::path& path) {
  const auto changed_at = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  const auto last = changed_at(path);
  const fs::path probe = path.parent_path() / ".change-time-probe";
  do write_file(probe, "");
  while (changed_at(probe) <= last);
  fs::remove(probe);
}

// A zone file that changes while the program runs is read again, whatever
// named it, once the zone clock has moved on a second: at most one look at
// the file a second, however many conversions.
TEST(LocalCalendar, AZoneFileThatChangesIsReadAgain) {
  using namespace std::chrono_literals;
  const TempDir dir("velk-zone");
  const auto clock = std::make_shared<velk::ManualClock>();
  platform::stand_in::use_zone_clock(clock);
  struct RealClockAgain {
    ~RealClockAgain() { platform::stand_in::use_zone_clock(nullptr); }
  } real_clock_again;
  const testing_support::ScopedEnv zone_folder("TZDIR", (dir / "zoneinfo").string());
  const auto replace = [&](const fs::path& path, const std::string& bytes) {
    write_file(dir / "new", bytes);
    fs::rename(dir / "new", path);
  };
  struct Form {
    const char* name;
    std::string tz;
    fs::path file;
  };
  const Form forms[] = {
      {"a path", (dir / "a").string(), dir / "a"},
      {"a path after ':'", ":" + (dir / "b").string(), dir / "b"},
      {"a name under TZDIR", "Here/Zone", dir / "zoneinfo" / "Here" / "Zone"},
  };
  for (const auto& f : forms) {
    write_file(f.file, fixed_zone(5));
    const PinnedTz pinned(f.tz);
    EXPECT_EQ(hour_at_noon(), 17) << f.name;
    // Replaced whole, as a package update does: another file at the path.
    replace(f.file, fixed_zone(7));
    EXPECT_EQ(hour_at_noon(), 17) << f.name << ": looked at again before a second passed";
    clock->advance(1s);
    EXPECT_EQ(hour_at_noon(), 19) << f.name;
    // Rewritten in place to the same size: only its time tells.
    write_file(f.file, fixed_zone(3));
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.file.c_str(), times, 0), 0);
    clock->advance(1s);
    EXPECT_EQ(hour_at_noon(), 15) << f.name;
    // Rewritten in place with its size and modification time kept, as
    // `cp -p` of another zone of the same size does: only its change time,
    // which no one can set back, tells.
    wait_for_a_later_change_time(f.file);
    write_file(f.file, fixed_zone(4));
    ASSERT_EQ(::utimensat(AT_FDCWD, f.file.c_str(), times, 0), 0);
    clock->advance(1s);
    EXPECT_EQ(hour_at_noon(), 16) << f.name;
    // Gone: UTC, as a fresh start would read it; then there again.
    fs::remove(f.file);
    clock->advance(1s);
    EXPECT_EQ(hour_at_noon(), 12) << f.name;
    write_file(f.file, fixed_zone(5));
    clock->advance(1s);
    EXPECT_EQ(hour_at_noon(), 17) << f.name;
  }

  // A link pointed at another zone, as /etc/localtime is when the zone is set.
  write_file(dir / "five", fixed_zone(5));
  write_file(dir / "seven", fixed_zone(7));
  fs::create_symlink(dir / "five", dir / "localtime");
  const PinnedTz pinned((dir / "localtime").string());
  EXPECT_EQ(hour_at_noon(), 17);
  fs::create_symlink(dir / "seven", dir / "next");
  fs::rename(dir / "next", dir / "localtime");
  clock->advance(1s);
  EXPECT_EQ(hour_at_noon(), 19);
}

}  // namespace
