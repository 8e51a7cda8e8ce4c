// The hardware's process objects: the list the pages poll, the objects a
// system tap leaves out, and the status text of a failed call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/hal.h"
#include "audio/process_tap.h"
#include "audio_support.h"

namespace {

using namespace audio_support;
using ::testing::ElementsAreArray;

TEST(StatusText, IsTheSignedCodeAndItsFourCharacters) {
  // The four characters are the code's bytes from the highest down, with a question mark for an
  // unprintable one: 560947818 is 0x216F626A, which gives !obj, and 0x7F414243 gives ?ABC. The
  // question marks are escaped because two of them before a quote would form a trigraph.
  const std::vector<std::pair<platform::audio::Status, std::string>> cases = {
      {-50, "-50 ('\?\?\?\?')"},
      {platform::audio::kErrBadObject, "560947818 ('!obj')"},
      {platform::audio::kErrUnsupported, "560951328 ('!op ')"},
      {0, "0 ('\?\?\?\?')"},
      {int32_t(0x7F414243), "2134983235 ('?ABC')"},
      {INT32_MIN, "-2147483648 ('\?\?\?\?')"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(audio::hal::status_str(status), text);
}

class AudioProcesses : public Scene {};

// An object whose properties cannot be read is still listed, with pid -1, an empty bundle id and
// false, so one bad object does not cost the rest. Any nonzero running_input counts as true, as
// the 5 shows. Only a refused list turns the whole answer into an error.
TEST_F(AudioProcesses, EachObjectIsListedInOrderWithWhatCouldBeRead) {
  struct Case {
    const char* name;
    std::vector<sa::Process> processes;
    platform::audio::Status list_status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0, "ok: []"},
      {"what can be read",
       {{.id = 7, .pid = 42, .bundle_id = "com.example.call", .running_input = 1u},
        {.id = 8, .pid = 43, .bundle_id = "com.example.music", .running_input = 0u},
        {.id = 9, .pid = 44, .bundle_id = "", .running_input = 5u}},
       0,
       R"(ok: [{"pid":42,"bundle_id":"com.example.call","running_input":true},)"
       R"({"pid":43,"bundle_id":"com.example.music","running_input":false},)"
       R"({"pid":44,"bundle_id":"","running_input":true}])"},
      {"what cannot",
       {{.id = 7, .pid = std::nullopt, .bundle_id = std::nullopt, .running_input = std::nullopt},
        {.id = 8, .pid = 9, .bundle_id = "x", .bundle_is_null = true}},
       0,
       R"(ok: [{"pid":-1,"bundle_id":"","running_input":false},{"pid":9,"bundle_id":"","running_input":false}])"},
      {"duplicates and id 0 as listed",
       {{.id = 7, .pid = 1}, {.id = 7, .pid = 1}, {.id = 0, .pid = 2}},
       0,
       R"(ok: [{"pid":1,"bundle_id":"","running_input":false},{"pid":1,"bundle_id":"","running_input":false},)"
       R"({"pid":2,"bundle_id":"","running_input":false}])"},
      {"a refused list", {{.id = 7, .pid = 1}}, -50, "CoreAudio process enumeration failed: -50"},
      {"a refused list, four characters",
       {},
       platform::audio::kErrBadObject,
       "CoreAudio process enumeration failed: 560947818"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sa::set_processes(c.processes);
    // Set in every case, with 0 for success, so that a failure from one case does not carry over
    // into the next.
    sa::fail_process_list(c.list_status);
    EXPECT_EQ(said("list_audio_processes"), c.answer);
  }
}

TEST_F(AudioProcesses, TenThousandObjectsAreAllListed) {
  std::vector<sa::Process> many;
  for (uint32_t i = 1; i <= 10'000; ++i) many.push_back({.id = i, .pid = int32_t(i)});
  sa::set_processes(many);
  auto a = call("list_audio_processes");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_EQ(a.value().json.size(), 10'000u);
  // Ids and pids start at 1, so the last index, 9,999, holds pid 10,000.
  EXPECT_EQ(a.value().json[9'999]["pid"], 10'000);
}

TEST_F(AudioProcesses, AnEmptyListIsNotRead) {
  sa::set_processes({});
  EXPECT_EQ(said("list_audio_processes"), "ok: []");
  // The size is the sole read: once it says there is nothing, the list itself is not asked for.
  EXPECT_THAT(sa::process_reads(), ElementsAreArray({"process_list_size"}));
}

// The objects the system tap leaves out: this process's and its
// descendants', as start_system_tap hands them to the hardware.
TEST_F(AudioProcesses, TheSystemTapLeavesOutThisProcessAndItsDescendants) {
  const int32_t own = int32_t(::getpid());
  // A chain of `n` generations below this process, pids from `base` on.
  auto chain = [&](int32_t base, int n) {
    // The first generation hangs directly below this process and each later one below the pid
    // before it: chain(1000, 2) makes 1001 a child of this process and 1002 a child of 1001.
    sa::set_parent(base + 1, own);
    for (int g = 2; g <= n; ++g) sa::set_parent(base + g, base + g - 1);
  };
  struct Case {
    const char* name;
    std::function<void()> scene;
    std::vector<sa::Process> processes;
    std::string excluded;  // "" when refused
  };
  // The translated object leads and is not repeated when the list also holds it, hence [5,11]. Pid
  // 2008 reaches this process on its eighth parent read, while 2009 would need a ninth. The cases
  // for pid -1 and pid 0 name this process as their parent on purpose, to show that such pids are
  // not walked at all.
  const std::vector<Case> cases = {
      {"the translated object first, then the listed ones",
       [&] { sa::set_pid_object(own, 5); },
       {{.id = 11, .pid = own}, {.id = 5, .pid = own}, {.id = 12, .pid = 700}},
       "[5,11]"},
      {"a translation to 0 is left out", [&] { sa::set_pid_object(own, 0); }, {{.id = 11, .pid = own}}, "[11]"},
      {"id 0 and repeats are skipped",
       [] {},
       {{.id = 0, .pid = own}, {.id = 11, .pid = own}, {.id = 11, .pid = own}},
       "[11]"},
      {"a child and a grandchild",
       [&] { chain(1000, 2); },
       {{.id = 21, .pid = 1001}, {.id = 22, .pid = 1002}, {.id = 23, .pid = 1}},
       "[21,22]"},
      {"eight generations down, not nine",
       [&] { chain(2000, 9); },
       {{.id = 31, .pid = 2008}, {.id = 32, .pid = 2009}},
       "[31]"},
      {"an unreadable pid is nobody's",
       [&] { sa::set_parent(-1, own); },
       {{.id = 41, .pid = std::nullopt}, {.id = 42, .pid = own}},
       "[42]"},
      {"pid 0", [&] { sa::set_parent(0, own); }, {{.id = 43, .pid = 0}, {.id = 42, .pid = own}}, "[42]"},
      {"a parent chain that loops",
       [&] {
         sa::set_parent(3001, 3002);
         sa::set_parent(3002, 3001);
       },
       {{.id = 51, .pid = 3001}, {.id = 42, .pid = own}},
       "[42]"},
      {"a short read ends the walk",
       [&] {
         sa::set_parent(4002, 4001);
         sa::set_parent(4001, std::nullopt);
       },
       {{.id = 61, .pid = 4002}, {.id = 42, .pid = own}},
       "[42]"},
      {"nothing of ours: refused", [] {}, {{.id = 71, .pid = 1}}, ""},
      {"a refused list keeps the translated object",
       [&] {
         sa::set_pid_object(own, 5);
         sa::fail_process_list(-50);
       },
       {{.id = 11, .pid = own}},
       "[5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the scene, which it would otherwise wipe. It also clears the recorded
    // calls, on which the checks of an empty list and of the first call below depend.
    sa::reset();
    c.scene();
    sa::set_processes(c.processes);
    const auto answer = said("start_system_tap", {{"sampleRate", 16000}});
    if (c.excluded.empty()) {
      EXPECT_EQ(answer,
                "Could not resolve Velk's own audio process. A system tap that cannot exclude us would transcribe "
                "our own speech as a meeting participant, so it is not started.");
      // The refusal comes before any hardware call, so no tap is left behind to tear down.
      EXPECT_TRUE(sa::calls().empty());
    } else {
      EXPECT_EQ(answer, "ok: null");
      ASSERT_FALSE(sa::calls().empty());
      EXPECT_EQ(sa::calls()[0], "create_process_tap(excluding " + c.excluded + ", Velk system tap)");
    }
    // Ends this case's tap so that the next case starts from a stopped one.
    audio::stop_tap(*shell.app);
  }
}

TEST_F(AudioProcesses, TheWalkReadsAtMostEightParents) {
  const int32_t own = int32_t(::getpid());
  // Two pids that are each other's parent never lead to this process, so the limit alone ends the
  // walk.
  sa::set_parent(3001, 3002);
  sa::set_parent(3002, 3001);
  sa::set_processes({{.id = 51, .pid = 3001}});
  sa::set_pid_object(own, 5);
  EXPECT_THAT(audio::process_tap::audio_process_objects_for(own), ElementsAreArray({5u}));
  std::vector<std::string> walked;
  // Keeps the parent reads and drops the others, such as those of the list. Searching backwards
  // from position 0 makes rfind a test for the prefix.
  for (const auto& r : sa::process_reads())
    if (r.rfind("parent_pid", 0) == 0) walked.push_back(r);
  EXPECT_THAT(walked,
              ElementsAreArray({"parent_pid(3001)", "parent_pid(3002)", "parent_pid(3001)", "parent_pid(3002)",
                                "parent_pid(3001)", "parent_pid(3002)", "parent_pid(3001)", "parent_pid(3002)"}));
}

// Order and repeats are kept here, unlike in the list of excluded objects, where repeats are
// dropped.
TEST_F(AudioProcesses, AProcessesTapHearsExactlyTheObjectsGiven) {
  const auto d = audio::process_tap::processes_tap_description({9, 3, 9}, "Velk beat");
  EXPECT_EQ(d.kind, platform::audio::TapDescription::Kind::Processes);
  EXPECT_THAT(d.processes, ElementsAreArray({9u, 3u, 9u}));
  EXPECT_EQ(d.name, "Velk beat");
}

}  // namespace
