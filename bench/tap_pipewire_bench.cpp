// The CPU time of a process tap of one playing stream beside pw-record of the
// same sound, both at once, on a private PipeWire (the tests' fixture,
// tests/support/pipewire-for-tests) with pw-play playing a sine to its null
// sink. pw-record records the sink's monitor, which carries that one stream.
//   bench_tap_pipewire [SECONDS]   default 60
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pcm_support.h"
#include "pipewire_support.h"
#include "platform/audio_hardware.h"

namespace hw = platform::audio;

extern char** environ;

namespace {

// The strings are taken by value because the argument array points into them and needs mutable
// characters; both live until posix_spawnp returns. The program is looked up in PATH and inherits
// this process's environment. A failed spawn gives -1, which end() accepts.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

// Asks the child to end and reaps it, so that no zombie stays behind. The guard matters: a pid of
// -1 from a failed spawn would make kill signal every process this user may signal.
void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// user + system CPU seconds of another process, from /proc/PID/stat.
double cpu_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string stat = whole.str();
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses, so counting starts after the last ')'. Skipping ") " puts field 3, the state,
  // first, which is why the loop starts at 3; fields 14 and 15 are the user and system times.
  const auto close = stat.rfind(')');
  // A process that is gone, or a pid of -1, leaves the text empty and counts as 0 seconds.
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both fields are in clock ticks: with 100 ticks a second, 250 user and 50 system ticks make 3.0
  // s.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// RUSAGE_SELF sums every thread of this process, so the tap's work counts on whichever thread it
// runs. The spawned player and recorder are not part of it.
double own_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The tap as the program makes it, its block copying each buffer into a
// preallocated ring as the program's does.
struct Tap {
  hw::ObjectId tap = 0, aggregate = 0;
  hw::IOProcId proc = 0;
  // The length must stay a power of two, since the block wraps its index with size - 1. 524,288
  // floats hold about 5.5 s of 48 kHz stereo.
  std::vector<float> ring = std::vector<float>(1 << 19);
  size_t at = 0;
  // Atomic because main polls it while the block counts. Relaxed order is enough: it is a bare
  // count, and no other data is read on the strength of it.
  std::atomic<uint64_t> cycles{0};

  // Each step needs an id or uid from an earlier one: the tap's uid and the default output's uid
  // go into the aggregate device, and the IO block is attached to that. The first nonzero status
  // ends the sequence and is returned.
  hw::Status start() {
    hw::Status s = hw::create_process_tap({hw::TapDescription::Kind::GlobalExcluding, {}, "bench tap"}, &tap);
    if (s) return s;
    std::optional<std::string> uid, output;
    hw::ObjectId device = 0;
    uint32_t size = sizeof(device);
    if ((s = hw::property_string(tap, {hw::property::kTapUid}, &uid))) return s;
    if ((s = hw::property_data(hw::kSystemObject, {hw::property::kDefaultOutputDevice}, {}, &size, &device))) return s;
    if ((s = hw::property_string(device, {hw::property::kDeviceUid}, &output))) return s;
    hw::AggregateDescription description;
    description.name = "Velk bench tap";
    description.main_subdevice_uid = output.value_or("");
    description.taps = {{uid.value_or(""), true}};
    if ((s = hw::create_aggregate_device(description, &aggregate))) return s;
    // The block keeps a pointer to this Tap, which must therefore stay in place until stop() has
    // destroyed the IO proc.
    auto block = [this](hw::AudioBufferList input) {
      for (const auto& b : input) {
        const auto* samples = static_cast<const float*>(b.data);
        // A buffer without data adds nothing. `at` only grows and is masked at each store, so a
        // buffer that crosses the ring's end needs no separate case.
        for (uint32_t i = 0; samples && i < b.byte_size / 4; ++i) ring[at++ & (ring.size() - 1)] = samples[i];
      }
      cycles.fetch_add(1, std::memory_order_relaxed);
    };
    if ((s = hw::create_io_proc(aggregate, block, &proc))) return s;
    return hw::device_start(aggregate, proc);
  }
  // Undoes start() in reverse, so that nothing is destroyed while something made from it still
  // exists.
  void stop() {
    hw::device_stop(aggregate, proc);
    hw::destroy_io_proc(aggregate, proc);
    hw::destroy_aggregate_device(aggregate);
    hw::destroy_process_tap(tap);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const pipewire_support::BenchDaemon daemon("velk-tap-bench-");
  if (!daemon.problem().empty()) {
    std::fprintf(stderr, "%s\n", daemon.problem().c_str());
    return 1;
  }
  const auto& scratch = daemon.folder();
  // The extra 30 s keep the sine playing through start-up, the settling second and the whole
  // window.
  pcm_support::write_sine(scratch / "sine.wav", 8000.0 / 32767, seconds + 30);
  const pid_t player = spawn({"pw-play", (scratch / "sine.wav").string()});
  const pid_t recorder = spawn({"pw-record", "--target", "velk-test-sink", "-P", "{ stream.capture.sink = true }",
                                (scratch / "recorded.wav").string()});
  Tap tap;
  int status = 0;
  if (const hw::Status s = tap.start(); s != hw::kNoErr) {
    std::fprintf(stderr, "the tap did not start: %d\n", s);
    status = 1;
  } else {
    // Both running before the window opens.
    while (tap.cycles.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The ten cycles tell only that the tap runs; this second gives pw-record time to get going
    // too, and keeps both start-ups out of the figures.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Both clocks are read next to each other here and again after the sleep, so the two
    // differences cover nearly the same window.
    const double tap_before = own_cpu(), record_before = cpu_of(recorder);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double tap_cpu = own_cpu() - tap_before, record_cpu = cpu_of(recorder) - record_before;
    std::printf("CPU time over %d s of one playing stream (48 kHz stereo), both at once:\n", seconds);
    std::printf("  %-28s %8.3f s (%llu IO cycles)\n", "tap (this process)", tap_cpu,
                static_cast<unsigned long long>(tap.cycles.load()));
    std::printf("  %-28s %8.3f s\n", "pw-record of the sink", record_cpu);
    // If pw-record used less than one clock tick, the ratio is printed as 0 instead of dividing by
    // zero.
    std::printf("  ratio tap / pw-record        %8.2f\n", record_cpu > 0 ? tap_cpu / record_cpu : 0.0);
    tap.stop();
  }
  end(recorder);
  end(player);
  return status;
}
