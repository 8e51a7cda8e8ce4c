/*
 * Checks how the load and internet commands turn a tool's text into figures. For load, parse_ps
 * reads the lines of ps, aggregate gathers the processes into groups and ranks them, and mac_load
 * adds facts about the machine. For the internet test, network::parse reads the tool's JSON
 * report. Some tests call these steps directly; the fixture tests go through the command with
 * prepared program output. Figures must come out finite or be null, since JSON has no number for
 * infinity.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

#include "actions/health.h"
#include "actions/network.h"
#include "actions_support.h"
#include "common/stand_in/programs.h"
#include "platform/linux/stand_in/running_apps.h"
#include "platform/linux/stand_in/system_facts.h"

using actions_support::ActionsScene;
using testing_support::repeat;
namespace fs = std::filesystem;

TEST(Load, ParsePsLines) {
  // A line needs a finite CPU figure, a whole memory figure that fits 64 bits, and a command, or
  // it is dropped. Four are kept: 0,5 read as 0.5, the padded line, the one with plus signs, and
  // the last without a newline. 1e400 is past the largest double, and 18446744073709551616 is
  // 2^64, one past the largest 64-bit value.
  const auto ps = health::parse_ps(
      "0,5 1024 /usr/libexec/foo\n"
      "  \u00A01.5   2048   /Applications/My Tool.app/Contents/MacOS/My Tool  \r\n"
      "1.0 2048\n"
      "1.0 2048 \n"
      "1.0 -5 /bin/x\n"
      "nan 10 x\n"
      "inf 10 x\n"
      "1e400 10 x\n"
      "x 10 x\n"
      "+2 +3 /bin/plus\n"
      "1.0 18446744073709551616 /bin/big\n"
      "3 4 last");
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0].comm, "/usr/libexec/foo");
  EXPECT_EQ(ps[0].cpu, 0.5);
  EXPECT_EQ(ps[0].rss, 1024u);
  // The command is the rest of the line, so the space inside the path stays, while the blanks and
  // \r at the end go.
  EXPECT_EQ(ps[1].comm, "/Applications/My Tool.app/Contents/MacOS/My Tool");
  EXPECT_EQ(ps[2].comm, "/bin/plus");
  EXPECT_EQ(ps[2].rss, 3u);
  EXPECT_EQ(ps[3].comm, "last");
}

TEST(Load, BundlesAndGroups) {
  // The outermost bundle wins, so a helper counts toward the app that contains it. In .appx the
  // ending goes on after .app, so it is no bundle.
  EXPECT_EQ(health::bundle_path("/Applications/Outer.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper"),
            "/Applications/Outer.app");
  EXPECT_EQ(health::bundle_path("/Applications/Foo.app"), "/Applications/Foo.app");
  EXPECT_EQ(health::bundle_path("/usr/local/x.appx/bin/y"), std::nullopt);

  using P = health::Process;
  // Keyed by the path that bundle_path gives, which is how a process gets its app's name and id.
  const std::map<std::string, health::RunningBundle, std::less<>> running = {
      {"/Applications/Safari.app", {"Safari", "com.apple.Safari", true}}};
  const std::vector<P> processes = {
      {"/Applications/Safari.app/Contents/MacOS/Safari", 10.04, 1536},
      {"/Applications/Safari.app/Contents/XPCServices/W.xpc/W", 2.3, 1536},
      {"/Applications/Foo.app.app/Contents/MacOS/Foo", 50, 1023},
      {"/usr/bin/node", 40, 100 * 1024},
      {"/opt/node", 0.05, 900 * 1024},
      {"a", 30, 0},
      {"b", 20, 0},
      {"c", 5, 0},
      {"d", 1, 0},
      {"/big/e", 0.01, 2000 * 1024},
  };
  const auto apps = health::aggregate(processes, running);
  std::vector<std::string> names;
  for (const auto& a : apps) names.push_back(a.name);
  // Six by CPU, then "e" (largest by memory); the other "node" is passed over.
  EXPECT_EQ(names, (std::vector<std::string>{"Foo", "node", "a", "b", "Safari", "c", "e"}));
  const auto& safari = apps[4];
  // The id comes from the running bundle, which both Safari processes share, the one inside W.xpc
  // too.
  EXPECT_EQ(safari.bundle_id, "com.apple.Safari");
  EXPECT_TRUE(safari.app);
  // Each process is cut to whole MiB before the sum: 1536 KiB gives 1, and two of them give 2,
  // where adding first would give 3.
  EXPECT_EQ(safari.memory_mb, 2u);
  EXPECT_EQ(safari.processes, 2u);
  // CPU is summed first and rounded after: 10.04 + 2.3 is 12.34, which becomes 12.3.
  EXPECT_EQ(safari.cpu, 12.3);
  // 1023 KiB is less than one MiB and is cut to 0. Foo is not among the running bundles, so it has
  // no id, and its name comes from the path with both .app endings removed.
  EXPECT_EQ(apps[0].memory_mb, 0u);
  EXPECT_FALSE(apps[0].app);
  EXPECT_EQ(apps[0].bundle_id, std::nullopt);
  EXPECT_TRUE(health::aggregate({}, running).empty());
}

// Rounding to one decimal is half away from zero; a figure too large to hold
// decimals comes back as it is, never as null or moved to a neighbour.
TEST(Load, CpuFiguresRoundToOneDecimalAtAnySize) {
  struct Case {
    double cpu, want;
  };
  // 0.25 tells the rounding rules apart: half to even would give 0.2. Scaling 1e308 by 10 goes
  // past the largest double, so scaling, rounding and dividing back would answer infinity.
  const Case cases[] = {
      {12.345, 12.3},
      {0.05, 0.1},
      {0.25, 0.3},
      {1e308, 1e308},
      {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
      {6.6706169398931054e+137, 6.6706169398931054e+137},
      {5.7768198024685902e+23, 5.7768198024685902e+23},
      {4503599627370496.0, 4503599627370496.0},  // 2^52: the first size with no decimals
  };
  for (const auto& c : cases) {
    const auto apps = health::aggregate({{"/bin/busy", c.cpu, 0}}, {});
    ASSERT_EQ(apps.size(), 1u);
    // 17 significant digits tell any two doubles apart, so a failure shows exactly which figure
    // was used.
    EXPECT_EQ(apps[0].cpu, c.want) << std::setprecision(17) << c.cpu;
    // As the page reads it.
    EXPECT_EQ(tk::Json::parse(tk::Json(apps[0]).dump())["cpu"], c.want) << std::setprecision(17) << c.cpu;
  }
}

// Each process's figure is finite, and so is a group's sum of them: past the
// largest double it stays there, never infinite (which JSON writes as null).
TEST(Load, AGroupsCpuStaysFiniteWhenItsFiguresSumPastTheLargestDouble) {
  constexpr double kMax = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    std::vector<double> cpus;  // of one group's processes, in ps's order
    double want;
  };
  // The sum can't simply be held to the range at each step. For kMax, kMax, -kMax that would give
  // kMax, kMax again and then 0, while the true sum is kMax. Plain addition would reach infinity
  // at the second figure and stay there.
  const Case cases[] = {
      {"two huge", {1e308, 1e308}, kMax},
      {"three at the largest", {kMax, kMax, kMax}, kMax},
      {"huge, then small ones", {1e308, 1e308, 5, 0.25}, kMax},
      {"huge below zero", {-1e308, -1e308}, -kMax},
      {"within range", {1e307, 2e307}, 3e307},
      // The sum is the same in any order: past the largest and back again.
      {"past the largest, then back", {kMax, kMax, -kMax}, kMax},
      {"back, then past the largest", {kMax, -kMax, kMax}, kMax},
      {"below the least, then back", {-kMax, -kMax, kMax}, -kMax},
  };
  for (const auto& c : cases) {
    std::vector<health::Process> processes;
    for (const double cpu : c.cpus) processes.push_back({"/bin/busy", cpu, 0});
    // Its 0.5 lies between the positive and the negative sums, so the place of the busy group also
    // checks that groups are ranked by the sums.
    processes.push_back({"/bin/idle", 0.5, 0});
    const auto apps = health::aggregate(processes, {});
    ASSERT_EQ(apps.size(), 2u) << c.name;
    // Sorted by the sums: above the idle group's 0.5, or below it.
    const auto& busy = apps[c.want > 0 ? 0 : 1];
    ASSERT_EQ(busy.name, "busy") << c.name;
    EXPECT_EQ(busy.cpu, c.want) << c.name;
    EXPECT_EQ(busy.processes, c.cpus.size()) << c.name;
    EXPECT_EQ(tk::Json::parse(tk::Json(busy).dump())["cpu"], c.want) << c.name;
  }
}

using LoadCommand = ActionsScene;

TEST_F(LoadCommand, AGroupOfHugeFiguresAnswersANumber) {
  // Both lines name one path and form one group. Their sum of 2e308 is held at the largest double,
  // and 1 KiB each is cut to 0.
  rec.answer("/bin/ps", ran("1e308 1 /bin/a\n1e308 1 /bin/a\n"));
  const auto j = call("mac_load").value().json;
  ASSERT_EQ(j["apps"].size(), 1u);
  EXPECT_EQ(j["apps"][0].dump(),
            R"({"name":"a","bundleId":null,"cpu":1.7976931348623157e+308,"memoryMb":0,"processes":2,"app":false})");
}

TEST_F(LoadCommand, AnswersAppsAndMachineFacts) {
  // The bundle path ties the ps line below to the name Xylo and its id. The second app has neither
  // path nor id, and the command must cope with that.
  platform::stand_in::set_workspace(
      {{.pid = 5, .bundle_id = "com.x", .bundle_path = "/Applications/X.app", .name = "Xylo"},
       {.pid = 6, .bundle_id = std::nullopt, .bundle_path = std::nullopt, .name = "NoPath"}});
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 17 << 29 bytes are 17 halves of a GiB, so 8.5, and 3 << 20 are 3 MiB. The start lies 3 hours
  // and a minute back, about 3.02 hours, so a few seconds lost in the test still round to 3.0.
  platform::stand_in::set_system_facts({.thermal = 2,
                                        .cores = 8,
                                        .memory = uint64_t{17} << 29,
                                        .pressure = 4,
                                        .swap_used = uint64_t{3} << 20,
                                        .boot_time = now - 3 * 3600 - 60});
  rec.answer("/bin/ps", ran(" 12.345 4096 /Applications/X.app/Contents/MacOS/X\n"));
  const auto j = call("mac_load").value().json;
  EXPECT_EQ(j["apps"].dump(),
            R"([{"name":"Xylo","bundleId":"com.x","cpu":12.3,"memoryMb":4,"processes":1,"app":true}])");
  EXPECT_EQ(j["cores"], 8);
  EXPECT_EQ(j["memoryGb"], 8.5);
  EXPECT_EQ(j["memoryPressure"], "critical");
  EXPECT_EQ(j["swapUsedMb"], 3);
  EXPECT_EQ(j["thermal"], "serious");
  EXPECT_EQ(j["hoursSinceRestart"], 3.0);
  // An empty heading after each = keeps ps from printing a header line. comm stands last because a
  // path may hold spaces.
  EXPECT_EQ(rec.calls()[0].args, (std::vector<std::string>{"-axo", "pcpu=,rss=,comm="}));

  platform::stand_in::set_system_facts({.thermal = 0, .pressure = std::nullopt});
  actions::Recorder r;
  actions::ScopedRunner guard(r);
  // Handed out in this order, one to each call. The second has a line that could be read, yet its
  // failed status alone makes the command refuse it. The third keeps the runner's own message.
  r.answer("/bin/ps", ran(""));
  r.answer("/bin/ps", ran("1 1 x", false));
  r.answer("/bin/ps", velk::Err{"/bin/ps did not finish within 5s"});
  EXPECT_EQ(outcome("mac_load"), R"({"apps":[],"cores":10,"memoryGb":16.0,"memoryPressure":"normal","swapUsedMb":0,)"
                                 R"("thermal":"nominal","hoursSinceRestart":0.0})");
  EXPECT_EQ(outcome("mac_load"), "error: macOS didn't list what is running.");
  EXPECT_EQ(outcome("mac_load"), "error: /bin/ps did not finish within 5s");
}

TEST(Network, ParsesTheReport) {
  // Throughput comes in bits per second: 123456789 / 1e6 is 123.456789, rounded to 123.5.
  // Responsiveness is rounded to a whole number, 1234.56 to 1235. The last two keys must have no
  // effect, because responsiveness and base_rtt are present and go before them.
  const auto full =
      network::parse(R"({"dl_throughput":123456789,"ul_throughput":23456789,"responsiveness":1234.56,"base_rtt":23.46,)"
                     R"("interface_name":"en0","dl_responsiveness":1,"idle_latency_ms":2})");
  ASSERT_TRUE(full);
  tk::Json j = *full;
  EXPECT_EQ(
      j.dump(),
      R"({"downloadMbps":123.5,"uploadMbps":23.5,"responsiveness":1235.0,"idleLatencyMs":23.5,"interface":"en0"})");
  // Without the preferred keys the other two are used: 99.5 becomes 100 and 7.25 becomes 7.3. A
  // missing upload counts as 0, and an interface that is no string is null.
  j = *network::parse(R"({"dl_throughput":1e6,"dl_responsiveness":99.5,"idle_latency_ms":7.25,"interface_name":3})");
  EXPECT_EQ(j.dump(),
            R"({"downloadMbps":1.0,"uploadMbps":0.0,"responsiveness":100.0,"idleLatencyMs":7.3,"interface":null})");
  // A number too large for a double must not spoil the whole report: as the upload it counts as 0,
  // as the responsiveness it is null.
  j = *network::parse(R"({"dl_throughput":2e6,"ul_throughput":1e400,"base_rtt":"x","responsiveness":-1e999})");
  EXPECT_EQ(j.dump(),
            R"({"downloadMbps":2.0,"uploadMbps":0.0,"responsiveness":null,"idleLatencyMs":null,"interface":null})");
  // The download figure is the one that must be there as a finite number; a string, 1e400 or a
  // missing key refuses the report. So does text after the closing brace.
  for (const char* bad : {"", "[]", "[1]", "\"x\"", R"({"dl_throughput":"5"})", R"({"dl_throughput":1e400})",
                          R"({"x":1})", R"({"dl_throughput":1} x)", R"({"dl_throughput":nan})"})
    EXPECT_FALSE(network::parse(bad)) << bad;
  // This 1e400 stands inside a string, and once more after an escaped quote, so it must not be
  // taken for a number out of range.
  EXPECT_TRUE(network::parse(R"({"s":"1e400 \" 1e400","dl_throughput":1})"));
}

TEST(Network, HugeFiguresComeBackAsTheyAre) {
  // Rounding these by way of a factor of 10 would overflow, since 1.7e308 * 10 is past the largest
  // double.
  const auto q =
      network::parse(R"({"dl_throughput":1.7e308,"ul_throughput":9e307,"responsiveness":1.7e308,"base_rtt":1.7e308})");
  ASSERT_TRUE(q);
  const tk::Json j = *q;
  EXPECT_EQ(j["idleLatencyMs"], 1.7e308) << j.dump();
  EXPECT_EQ(j["responsiveness"], 1.7e308) << j.dump();
  // Megabits of these are still far past any decimal.
  EXPECT_EQ(j["downloadMbps"], 1.7e308 / 1e6) << j.dump();
  EXPECT_EQ(j["uploadMbps"], 9e307 / 1e6) << j.dump();
  // 50000 bits per second are 0.05 Mbps, and halves round away from zero: 0.05 goes up to 0.1 and
  // -0.05 down to -0.1.
  const auto small = network::parse(R"({"dl_throughput":50000,"base_rtt":-0.05})");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->download_mbps, 0.1);
  EXPECT_EQ(small->idle_latency_ms, -0.1);
}

using InternetTest = ActionsScene;

TEST_F(InternetTest, RunsTheToolWhateverItsStatus) {
  // Asked before the tool's path is overridden below: the command finds no tool and must answer
  // without starting anything.
  EXPECT_EQ(outcome("mac_internet_test"), "error: This Mac has no internet test: it came with macOS 12.");
  EXPECT_TRUE(rec.calls().empty());
  // An empty file is enough, because the recorder answers in the tool's place.
  const auto tool = make_file("bin/networkQuality", "");
  actions::programs::stand_in::override_path("network_quality", tool.string());
  // A report that can be read counts in spite of the failed status: 5000000 bits per second give
  // 5.0. Other text is answered as a Mac that may be offline, and a run that didn't finish keeps
  // its own message.
  rec.answer(tool.string(), ran(R"({"dl_throughput":5000000})", false));
  rec.answer(tool.string(), ran("error: offline", false));
  rec.answer(tool.string(), velk::Err{tool.string() + " did not finish within 60s"});
  EXPECT_EQ(outcome("mac_internet_test"),
            R"({"downloadMbps":5.0,"uploadMbps":0.0,"responsiveness":null,"idleLatencyMs":null,"interface":null})");
  EXPECT_EQ(outcome("mac_internet_test"), "error: The internet test didn't finish: the Mac may be offline.");
  EXPECT_EQ(outcome("mac_internet_test"), "error: " + tool.string() + " did not finish within 60s");
  EXPECT_EQ(rec.calls()[0].args, std::vector<std::string>{"-c"});
  EXPECT_EQ(rec.calls()[0].limit, std::chrono::milliseconds(60000));
}
