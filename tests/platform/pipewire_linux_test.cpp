// The audio hardware as the program links it, on a private PipeWire with a
// null sink and a null source that the CTest fixture starts
// (support/pipewire-for-tests; VELK_TEST_PIPEWIRE names its state). Sound is
// played by pw-play, recorded by pw-record and by a stream of this process;
// every look at the graph goes through platform/audio_hardware.h.
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include "pcm_support.h"
#include "pipewire_support.h"
#include "platform/audio_hardware.h"
#include "util/scratch.h"

namespace hw = platform::audio;

extern char** environ;

namespace {

// Generous: the events come within a second or two on a quiet machine.
constexpr auto kCap = std::chrono::seconds(60);
using pcm_support::write_sine;

pipewire_support::Fixture g_fixture;

// Skips when a package is missing (fails under CI, which installs them all),
// fails when the fixture is not there at all.
#define REQUIRE_PIPEWIRE()                                                                       \
  do {                                                                                           \
    if (!g_fixture.missing.empty()) {                                                            \
      if (std::getenv("CI")) FAIL() << g_fixture.missing << " is not installed (scripts/setup)"; \
      GTEST_SKIP() << g_fixture.missing << " is not installed";                                  \
    }                                                                                            \
    ASSERT_FALSE(g_fixture.runtime.empty()) << "no private PipeWire: run through CTest, whose "  \
                                               "fixture sets VELK_TEST_PIPEWIRE";                \
  } while (0)

// A child program, ended and reaped with its owner.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// What the tap's IO block saw. The block only counts and wakes the waiter.
struct Heard {
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> after_stop{0};
  std::atomic<bool> stopped{false};
  std::atomic<float> peak{0};
  std::atomic<uint32_t> channels{0};
  std::atomic<uint64_t> bad_sizes{0};
  std::mutex mutex;
  std::condition_variable changed;

  void on_io(hw::AudioBufferList input) {
    if (stopped.load()) after_stop.fetch_add(1);
    float loudest = 0;
    for (const auto& buffer : input) {
      channels.store(buffer.channels);
      if (buffer.byte_size % (4 * std::max<uint32_t>(buffer.channels, 1)) != 0) bad_sizes.fetch_add(1);
      const auto* samples = static_cast<const float*>(buffer.data);
      for (uint32_t i = 0; samples && i < buffer.byte_size / 4; ++i) loudest = std::max(loudest, std::fabs(samples[i]));
    }
    float seen = peak.load();
    while (loudest > seen && !peak.compare_exchange_weak(seen, loudest)) {
    }
    callbacks.fetch_add(1);
    changed.notify_all();
  }

  // Waits for `done`, woken at each callback; false at the cap.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + kCap;
    while (!done()) {
      if (changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(100))) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        return done();
    }
    return true;
  }
  // Waits for `n` more callbacks.
  bool wait_callbacks(uint64_t n) {
    const uint64_t until = callbacks.load() + n;
    return wait([&] { return callbacks.load() >= until; });
  }
};

// A tap made as the taps are, step by step through the header.
class Tap {
 public:
  explicit Tap(const hw::TapDescription& description) {
    status_ = hw::create_process_tap(description, &tap_);
    if (status_ != hw::kNoErr) return;
    std::optional<std::string> tap_uid;
    if ((status_ = hw::property_string(tap_, {hw::property::kTapUid}, &tap_uid)) != hw::kNoErr) return;
    uint32_t size = sizeof(format_);
    if ((status_ = hw::property_data(tap_, {hw::property::kTapFormat}, {}, &size, &format_)) != hw::kNoErr) return;
    hw::ObjectId output = 0;
    size = sizeof(output);
    if ((status_ = hw::property_data(hw::kSystemObject, {hw::property::kDefaultOutputDevice}, {}, &size, &output)) !=
        hw::kNoErr)
      return;
    if ((status_ = hw::property_string(output, {hw::property::kDeviceUid}, &output_uid_)) != hw::kNoErr) return;
    hw::AggregateDescription aggregate;
    aggregate.name = "Velk " + description.name;
    aggregate.uid = *tap_uid + "-aggregate";
    aggregate.main_subdevice_uid = output_uid_.value_or("");
    aggregate.subdevice_uids = {aggregate.main_subdevice_uid};
    aggregate.taps = {{*tap_uid, true}};
    if ((status_ = hw::create_aggregate_device(aggregate, &aggregate_)) != hw::kNoErr) return;
    if ((status_ = hw::create_io_proc(
             aggregate_, [this](hw::AudioBufferList input) { heard.on_io(input); }, &proc_)) != hw::kNoErr)
      return;
    status_ = hw::device_start(aggregate_, proc_);
    running_ = status_ == hw::kNoErr;
  }
  ~Tap() {
    stop();
    if (proc_) {
      EXPECT_EQ(hw::destroy_io_proc(aggregate_, proc_), hw::kNoErr);
    }
    if (aggregate_) {
      EXPECT_EQ(hw::destroy_aggregate_device(aggregate_), hw::kNoErr);
    }
    if (tap_) {
      EXPECT_EQ(hw::destroy_process_tap(tap_), hw::kNoErr);
    }
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  void stop() {
    if (!running_) return;
    running_ = false;
    EXPECT_EQ(hw::device_stop(aggregate_, proc_), hw::kNoErr);
    heard.stopped = true;
  }
  hw::Status status() const { return status_; }
  const hw::StreamFormat& format() const { return format_; }
  const std::optional<std::string>& output_uid() const { return output_uid_; }

  Heard heard;

 private:
  hw::Status status_ = hw::kNoErr;
  hw::ObjectId tap_ = 0;
  hw::ObjectId aggregate_ = 0;
  hw::IOProcId proc_ = 0;
  bool running_ = false;
  hw::StreamFormat format_;
  std::optional<std::string> output_uid_;
};

struct Process {
  hw::ObjectId object = 0;
  int32_t pid = -1;
  std::string bundle_id;
  bool running_input = false;
};

std::vector<Process> processes() {
  uint32_t size = 0;
  if (hw::property_size(hw::kSystemObject, {hw::property::kProcessObjectList}, {}, &size) != hw::kNoErr) return {};
  std::vector<hw::ObjectId> ids(size / sizeof(hw::ObjectId));
  if (hw::property_data(hw::kSystemObject, {hw::property::kProcessObjectList}, {}, &size, ids.data()) != hw::kNoErr)
    return {};
  ids.resize(size / sizeof(hw::ObjectId));
  std::vector<Process> all;
  for (const auto id : ids) {
    Process p;
    p.object = id;
    uint32_t n = sizeof(p.pid);
    if (hw::property_data(id, {hw::property::kProcessPid}, {}, &n, &p.pid) != hw::kNoErr) p.pid = -1;
    std::optional<std::string> bundle;
    if (hw::property_string(id, {hw::property::kProcessBundleId}, &bundle) == hw::kNoErr)
      p.bundle_id = bundle.value_or("");
    uint32_t input = 0;
    n = sizeof(input);
    p.running_input =
        hw::property_data(id, {hw::property::kProcessIsRunningInput}, {}, &n, &input) == hw::kNoErr && input;
    all.push_back(p);
  }
  return all;
}

// The listing is read, not waited on: looks again every 20 ms until `found`.
std::optional<Process> find_process(const std::function<bool(const Process&)>& found, std::chrono::seconds cap = kCap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& p : processes())
      if (found(p)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::vector<hw::ObjectId> objects_of(int32_t pid) {
  std::vector<hw::ObjectId> objects;
  for (const auto& p : processes())
    if (p.pid == pid) objects.push_back(p.object);
  return objects;
}

hw::TapDescription global_excluding(std::vector<hw::ObjectId> objects) {
  return {hw::TapDescription::Kind::GlobalExcluding, std::move(objects), "system tap"};
}

class PipeWireTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = velk::ScratchDir::make("velk-pipewire-test-");
    ASSERT_TRUE(dir) << dir.error();
    scratch_.emplace(std::move(dir).value());
  }
  // A sine in a WAV of its own, playing through pw-play.
  std::unique_ptr<Child> play(double amplitude, const std::string& name) {
    const auto wav = *scratch_ / (name + ".wav");
    write_sine(wav, amplitude, 60);
    return std::make_unique<Child>(std::vector<std::string>{"pw-play", wav.string()});
  }
  std::optional<velk::ScratchDir> scratch_;
};

// The tap hears pw-play (amplitude 0.25) but never this process's own stream
// (0.5), whether the description names our objects or not.
class GlobalTap : public PipeWireTest, public testing::WithParamInterface<bool> {};

TEST_P(GlobalTap, HearsOthersButNotOurOwnStream) {
  REQUIRE_PIPEWIRE();
  const bool name_ours = GetParam();
  pipewire_support::OwnPlayer own(0.5f);
  ASSERT_TRUE(own.wait_cycles(20)) << "our own stream never played";
  const auto ours = name_ours ? objects_of(::getpid()) : std::vector<hw::ObjectId>{};
  if (name_ours) {
    ASSERT_FALSE(ours.empty());
  }
  Tap tap(global_excluding(ours));
  ASSERT_EQ(tap.status(), hw::kNoErr);
  EXPECT_EQ(tap.format().sample_rate, 48000);
  EXPECT_EQ(tap.format().channels_per_frame, 2u);
  EXPECT_EQ(tap.format().bits_per_channel, 32u);
  EXPECT_EQ(tap.output_uid(), "velk-test-sink");

  // Only our stream plays: the tap runs and hears nothing.
  ASSERT_TRUE(tap.heard.wait_callbacks(50));
  ASSERT_TRUE(own.wait_cycles(20));
  EXPECT_EQ(tap.heard.peak.load(), 0.0f);

  const auto player = play(0.25, "others");
  ASSERT_TRUE(tap.heard.wait([&] { return tap.heard.peak.load() > 0.2f; })) << "pw-play never heard";
  ASSERT_TRUE(tap.heard.wait_callbacks(50));
  EXPECT_LT(tap.heard.peak.load(), 0.3f) << "our own stream was heard";
  EXPECT_EQ(tap.heard.channels.load(), 2u);
  EXPECT_EQ(tap.heard.bad_sizes.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Exclusions, GlobalTap, testing::Bool(),
                         [](const auto& info) { return info.param ? "NamingOurObjects" : "NamingNone"; });

TEST_F(PipeWireTest, ProcessesTapHearsOnlyItsProcesses) {
  REQUIRE_PIPEWIRE();
  const auto loud = play(0.5, "loud");
  const auto soft = play(0.125, "soft");
  const auto loud_process = find_process([&](const Process& p) { return p.pid == loud->pid(); });
  const auto soft_process = find_process([&](const Process& p) { return p.pid == soft->pid(); });
  ASSERT_TRUE(loud_process && soft_process);
  Tap loud_tap({hw::TapDescription::Kind::Processes, {loud_process->object}, "loud"});
  Tap soft_tap({hw::TapDescription::Kind::Processes, {soft_process->object}, "soft"});
  ASSERT_EQ(loud_tap.status(), hw::kNoErr);
  ASSERT_EQ(soft_tap.status(), hw::kNoErr);
  ASSERT_TRUE(loud_tap.heard.wait([&] { return loud_tap.heard.peak.load() > 0.05f; }));
  ASSERT_TRUE(soft_tap.heard.wait([&] { return soft_tap.heard.peak.load() > 0.05f; }));
  // Both play on for a while: each tap still hears only its own.
  ASSERT_TRUE(loud_tap.heard.wait_callbacks(50));
  ASSERT_TRUE(soft_tap.heard.wait_callbacks(50));
  EXPECT_GT(loud_tap.heard.peak.load(), 0.45f);
  EXPECT_LT(loud_tap.heard.peak.load(), 0.55f);
  EXPECT_GT(soft_tap.heard.peak.load(), 0.1f);
  EXPECT_LT(soft_tap.heard.peak.load(), 0.15f);
}

TEST_F(PipeWireTest, ListingShowsPlayersRecordersAndUs) {
  REQUIRE_PIPEWIRE();
  const auto player = play(0.25, "listed");
  Child recorder(std::vector<std::string>{"pw-record", (*scratch_ / "recorded.wav").string()});
  const auto played = find_process([&](const Process& p) { return p.pid == player->pid(); });
  const auto recording = find_process([&](const Process& p) { return p.pid == recorder.pid() && p.running_input; });
  ASSERT_TRUE(played);
  ASSERT_TRUE(recording) << "pw-record never listed as running input";
  EXPECT_FALSE(played->running_input);
  EXPECT_EQ(played->bundle_id, "");

  // A pid translates to its client; an unknown one to no object.
  for (const auto& [pid, expected] : std::vector<std::pair<int32_t, hw::ObjectId>>{
           {recorder.pid(), recording->object}, {player->pid(), played->object}, {INT32_MAX, 0}}) {
    hw::ObjectId object = 99;
    uint32_t size = sizeof(object);
    EXPECT_EQ(hw::property_data(hw::kSystemObject, {hw::property::kTranslatePidToProcess},
                                std::as_bytes(std::span(&pid, 1)), &size, &object),
              hw::kNoErr);
    EXPECT_EQ(object, expected) << pid;
  }

  // A client's application id is its bundle id.
  pipewire_support::OwnPlayer own(0.1f);
  ASSERT_TRUE(own.wait_cycles(1));
  EXPECT_TRUE(find_process([](const Process& p) { return p.bundle_id == "org.velk.test-player"; }));
}

TEST_F(PipeWireTest, NoCallbackFollowsAStop) {
  REQUIRE_PIPEWIRE();
  const auto player = play(0.25, "stopped");
  Tap stopped(global_excluding(objects_of(::getpid())));
  Tap witness(global_excluding(objects_of(::getpid())));
  ASSERT_EQ(stopped.status(), hw::kNoErr);
  ASSERT_EQ(witness.status(), hw::kNoErr);
  ASSERT_TRUE(stopped.heard.wait([&] { return stopped.heard.peak.load() > 0.2f; }));
  stopped.stop();
  const uint64_t at_stop = stopped.heard.callbacks.load();
  // The graph runs on: the other tap is called many more times.
  ASSERT_TRUE(witness.heard.wait_callbacks(100));
  EXPECT_EQ(stopped.heard.after_stop.load(), 0u);
  EXPECT_EQ(stopped.heard.callbacks.load(), at_stop);
}

// A tap torn down as soon as it starts goes while the daemon still sets its
// stream up and links it to the player: what the daemon sends it meanwhile
// (the stream's own eventfds, its peers') must not stay behind in this process.
TEST_F(PipeWireTest, TapsTornDownAsTheyStartLeaveNoDescriptorBehind) {
  REQUIRE_PIPEWIRE();
  const auto player = play(0.25, "quick");
  ASSERT_TRUE(find_process([&](const Process& p) { return p.pid == player->pid(); })) << "pw-play never listed";
  {
    // The connection, its threads and what the graph makes on first use are
    // there from now on.
    Tap first(global_excluding({}));
    ASSERT_EQ(first.status(), hw::kNoErr);
    ASSERT_TRUE(first.heard.wait([&] { return first.heard.peak.load() > 0.2f; })) << "pw-play never heard";
  }
  const auto before = pipewire_support::descriptors();
  for (int i = 0; i < 100; ++i) {
    Tap tap(global_excluding({}));
    ASSERT_EQ(tap.status(), hw::kNoErr) << i;
    // Torn down at once, or up to 19 ms on: somewhere in the daemon's setting up.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 20));
  }
  const auto after = pipewire_support::back_to(before);
  EXPECT_EQ(after.kinds, before.kinds) << "open " << before.open << " before, " << after.open << " after";
}

// A tap whose daemon went away neither keeps a new connection from being made
// nor touches it when it goes.
TEST_F(PipeWireTest, ADeadDaemonsTapGoesWithoutTouchingTheNewConnection) {
  REQUIRE_PIPEWIRE();
  auto dead = std::make_unique<Tap>(global_excluding({}));
  ASSERT_EQ(dead->status(), hw::kNoErr);
  {
    const auto before = play(0.25, "before");
    ASSERT_TRUE(dead->heard.wait([&] { return dead->heard.peak.load() > 0.2f; })) << "pw-play never heard";
    ASSERT_TRUE(pipewire_support::restart_sound_server());
  }
  const auto player = play(0.25, "after");
  EXPECT_TRUE(find_process([&](const Process& p) { return p.pid == player->pid(); }))
      << "the new daemon's player never listed";
  Tap fresh(global_excluding(objects_of(::getpid())));
  ASSERT_EQ(fresh.status(), hw::kNoErr);
  ASSERT_TRUE(fresh.heard.wait([&] { return fresh.heard.peak.load() > 0.2f; })) << "the new tap heard nothing";

  // The dead tap's teardown answers as any other does, and the new
  // connection runs on: its tap is called again and the listing holds.
  dead.reset();
  ASSERT_TRUE(fresh.heard.wait_callbacks(20));
  EXPECT_TRUE(find_process([&](const Process& p) { return p.pid == player->pid(); }));
}

// Unknown objects and properties answer statuses, not garbage.
TEST_F(PipeWireTest, UnknownObjectsAndPropertiesAnswerStatuses) {
  REQUIRE_PIPEWIRE();
  uint32_t size = 0;
  uint32_t value = 0;
  std::optional<std::string> text;
  EXPECT_EQ(hw::property_size(0x7f000001, {hw::property::kProcessPid}, {}, &size), hw::kErrBadObject);
  EXPECT_EQ(hw::property_size(hw::kSystemObject, {hw::fourcc("what")}, {}, &size), hw::kErrUnknownProperty);
  size = 2;
  EXPECT_EQ(hw::property_data(hw::kSystemObject, {hw::property::kDefaultOutputDevice}, {}, &size, &value),
            hw::kErrBadPropertySize);
  EXPECT_EQ(hw::property_string(0x03ffffff, {hw::property::kTapUid}, &text), hw::kErrBadObject);
  hw::ObjectId device = 0;
  EXPECT_EQ(hw::create_aggregate_device({.name = "Velk none", .taps = {{"no such tap", true}}}, &device),
            hw::kErrBadObject);
}

// Without a daemon, or with one that never answers, the listing is empty and
// a tap cannot be made; nothing waits past the connect's bound.
class PipeWireAbsent : public testing::TestWithParam<bool> {};

TEST_P(PipeWireAbsent, ListsNothingAndMakesNoTap) {
  const bool hung = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto folder = velk::ScratchDir::make("velk-no-pipewire-");
  ASSERT_TRUE(folder);
  const std::string dir = folder.value().path().string();
  EXPECT_EXIT(
      {
        ::setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
        int faults = 0;
        if (hung) {
          // A socket that takes connections and never reads them.
          const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/pipewire-0", dir.c_str());
          if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0)
            faults |= 8;
        }
        for (int round = 0; round < 2; ++round) {
          uint32_t size = 99;
          if (hw::property_size(hw::kSystemObject, {hw::property::kProcessObjectList}, {}, &size) == hw::kNoErr &&
              size != 0)
            faults |= 1;
          hw::ObjectId tap = 0;
          if (hw::create_process_tap(global_excluding({}), &tap) != hw::Status(hw::fourcc("nopw"))) faults |= 2;
          hw::ObjectId device = 7;
          size = sizeof(device);
          if (hw::property_data(hw::kSystemObject, {hw::property::kDefaultOutputDevice}, {}, &size, &device) ==
                  hw::kNoErr &&
              device != 0)
            faults |= 4;
        }
        // The child's run of this test made a folder of its own, which _Exit would leave.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        std::_Exit(faults);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Daemons, PipeWireAbsent, testing::Bool(),
                         [](const auto& info) { return info.param ? "Hung" : "Missing"; });

TEST(AudioHardwareParents, ComeFromTheStatRecord) {
  auto dir = velk::ScratchDir::make("velk-parent-");
  ASSERT_TRUE(dir);
  // A program whose name holds ") (": the record is read after its last ")".
  const auto odd = dir.value() / "a) (b";
  std::filesystem::create_symlink("/bin/sleep", odd);
  Child child(std::vector<std::string>{odd.string(), "60"});
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(hw::parent_pid(child.pid()), ::getpid());
  EXPECT_EQ(hw::parent_pid(::getpid()), ::getppid());
  for (const int32_t pid : {0, -1, INT32_MAX}) EXPECT_EQ(hw::parent_pid(pid), std::nullopt) << pid;
}

TEST(AudioHardwareThreads, StartThreadNamesItsThread) {
  std::thread thread;
  char name[32] = {};
  const auto error = hw::start_thread(
      "velk-tap-system tap", [&] { ::pthread_getname_np(::pthread_self(), name, sizeof(name)); }, &thread);
  ASSERT_EQ(error, std::nullopt);
  thread.join();
  EXPECT_STREQ(name, "velk-tap-system");  // the system keeps 15 bytes
}

}  // namespace

int main(int argc, char** argv) {
  // A home of our own, so no configuration of the real one is read. A death
  // test's child, which ends without cleaning up, keeps its parent's.
  std::optional<velk::ScratchDir> home;
  if (std::none_of(argv, argv + argc, [](const char* a) { return std::strstr(a, "internal_run_death_test"); })) {
    auto made = velk::ScratchDir::make("velk-pipewire-home-");
    if (!made) return 2;
    home.emplace(std::move(made).value());
    ::setenv("HOME", home->path().c_str(), 1);
  }
  g_fixture = pipewire_support::use_fixture();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
