#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "files_support.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/errors.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/result.h"

namespace fs = std::filesystem;
using files_support::mode_of;
using files_support::read_file;
using files_support::TempDir;
using files_support::temporaries_in;
using files_support::write_file;
using namespace std::chrono_literals;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(Fd, ClosesOnceWhereverItIsMovedAndCanBeHandedOver) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    velk::Fd a(raw);
    velk::Fd b(std::move(a));
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(b.get(), raw);
    velk::Fd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw)) << "closed by the last owner";

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  velk::Fd d(raw);
  const int handed = d.release();
  EXPECT_FALSE(d.ok());
  d.reset();
  EXPECT_TRUE(is_open(handed)) << "released, not closed";
  d.reset(handed);
  EXPECT_EQ(d.close(), 0);
  EXPECT_FALSE(is_open(handed));
  EXPECT_EQ(d.close(), 0) << "closing nothing is no failure";
}

TEST(ErrnoText, IsTheSystemsSentenceOnEveryThread) {
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {EISDIR, "Is a directory"},
      {EFBIG, "File too large"},
      {0, "Success"},
      {99999, "Unknown error 99999"},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (const auto& [err, text] : cases) {
    threads.emplace_back([&, err = err, text = text] {
      for (int i = 0; i < 500; ++i) wrong += velk::errno_text(err) != text;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& [err, text] : cases) EXPECT_EQ(velk::errno_text(err), text);
}

TEST(ExceptionText, IsWhatAStandardExceptionSaysAndNothingOtherwise) {
  EXPECT_EQ(velk::exception_text(std::make_exception_ptr(std::runtime_error("disk on fire"))), "disk on fire");
  EXPECT_EQ(velk::exception_text(std::make_exception_ptr(std::out_of_range(""))), "");
  EXPECT_EQ(velk::exception_text(std::make_exception_ptr(42)), std::nullopt);
  EXPECT_EQ(velk::exception_text(nullptr), std::nullopt);
  try {
    throw std::logic_error("caught here");
  } catch (...) {
    EXPECT_EQ(velk::current_exception_text(), "caught here");
  }
  EXPECT_EQ(velk::current_exception_text(), std::nullopt) << "outside a catch block";
}

TEST(Log, WritesOneWholeLinePerCall) {
  testing::internal::CaptureStderr();
  velk::log("notch", "could not be created: {}", "no window server");
  velk::log("velk", "no display; running headless");
  velk::log_line("Unable to spawn server: {braces} stay");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[notch] could not be created: no window server\n[velk] no display; running headless\n"
            "Unable to spawn server: {braces} stay\n");

  // Lines from many threads at once never mix.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  const std::string long_part(3000, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) velk::log("t" + std::to_string(t), "{} {}", long_part, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string all = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(at, end - at);
    ASSERT_EQ(line.rfind("[t", 0), 0u) << line.substr(0, 40);
    ASSERT_NE(line.find("] " + long_part + " "), std::string::npos) << line.substr(0, 40);
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

namespace {

velk::Result<std::unique_ptr<int>> boxed(int v) {
  if (v < 0) return velk::Err{"negative"};
  return std::make_unique<int>(v);
}

velk::Result<int> doubled(int v) {
  VELK_TRY_ASSIGN(std::unique_ptr<int> box, boxed(v));
  VELK_TRY_ASSIGN(const auto again, boxed(*box * 2));
  return *again;
}

velk::Result<void> into(int v, int& out) {
  VELK_TRY_ASSIGN(out, doubled(v));
  return {};
}

}  // namespace

TEST(TryAssign, BindsTheValueOrReturnsTheError) {
  auto r = doubled(21);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 42);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "negative");

  int out = 7;
  EXPECT_TRUE(into(3, out).ok());
  EXPECT_EQ(out, 6);
  auto not_set = into(-3, out);
  EXPECT_EQ(not_set.error(), "negative");
  EXPECT_EQ(out, 6) << "left alone on an error";
}

// Whole-file writes.

TEST(AtomicFile, TheNewFileGetsTheModeAsked) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::optional<unsigned> old_mode;  // a file there before, with this mode
    velk::WriteOptions options;
    unsigned mode;
  } cases[] = {
      {"a new file, the default", std::nullopt, {}, 0600},
      {"a new file, asked for", std::nullopt, {.mode = 0644}, 0644},
      {"an old file keeps its own", 0640, {.mode = 0600}, 0640},
      {"an old file with odd bits", 0751, {.mode = 0600}, 0751},
      {"an old file, its mode not kept", 0640, {.mode = 0600, .keep_mode = false}, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path path = tmp / fmt::format("file{}.json", n++);
    if (c.old_mode) write_file(path, "old", fs::perms(*c.old_mode));
    ASSERT_TRUE(velk::write_file_atomically(path, "new", c.options).ok()) << c.what;
    EXPECT_EQ(read_file(path), "new") << c.what;
    EXPECT_EQ(mode_of(path), c.mode) << c.what;
  }
  EXPECT_TRUE(temporaries_in(tmp.path()).empty());
}

TEST(AtomicFile, ALinkAtThePathIsReplacedAndItsTargetLeftAlone) {
  TempDir tmp;
  const fs::path target = tmp / "target";
  write_file(target, "target", fs::perms(0640));
  for (const bool through : {false, true}) {
    const fs::path link = tmp / (through ? "through" : "link");
    fs::create_symlink(target, link);
    ASSERT_TRUE(velk::write_file_atomically(link, "mine", {.mode = 0600, .mode_through_link = through}).ok());
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "mine");
    EXPECT_EQ(mode_of(link), through ? 0640u : 0600u) << "the target's mode only when read through the link";
    EXPECT_EQ(read_file(target), "target");
  }
}

TEST(AtomicFile, ALinkWhoseTargetCannotBeLookedAtGivesNoOldMode) {
  TempDir tmp;
  write_file(tmp / "plain", "plain");
  struct Case {
    const char* what;
    fs::path target;
  } cases[] = {
      {"through a file as if it were a folder", tmp / "plain" / "inside"},
      {"a link to itself", tmp / "loop"},
      {"a dangling link", tmp / "nowhere"},
  };
  for (const auto& c : cases) {
    const fs::path link = tmp / "loop";
    fs::remove(link);
    fs::create_symlink(c.target, link);
    ASSERT_TRUE(velk::write_file_atomically(link, "mine", {.mode = 0640, .mode_through_link = true}).ok()) << c.what;
    EXPECT_FALSE(fs::is_symlink(link)) << c.what;
    EXPECT_EQ(read_file(link), "mine") << c.what;
    EXPECT_EQ(mode_of(link), 0640u) << c.what;
  }
  EXPECT_EQ(read_file(tmp / "plain"), "plain");

  // Not a link: the failure to look stays a failure, whichever way it looks.
  for (const bool through : {false, true}) {
    auto failure = velk::replace_file(tmp / "plain" / "inside", "x", {.mode_through_link = through});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, velk::WriteFailure::Step::Write);
    EXPECT_EQ(failure->err, ENOTDIR);
  }
  EXPECT_TRUE(temporaries_in(tmp.path()).empty());
}

TEST(AtomicFile, ATemporaryNameOfTheCallersIsMadeAnewAndLeftAfterAFailure) {
  TempDir tmp;
  const fs::path path = tmp / "config.toml";
  const fs::path named = tmp / "config.velkos-new";
  const velk::WriteOptions options{.mode = 0644, .temp = named};

  // Left from an earlier try, longer and open to all: replaced, given the
  // file's mode, and gone once renamed.
  write_file(path, "old", fs::perms(0600));
  write_file(named, "a longer text left from before", fs::perms(0666));
  ASSERT_TRUE(velk::write_file_atomically(path, "new", options).ok());
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(named)));

  // A failed write leaves the named file and the old file as they are.
  {
    files_support::FileSizeLimit limit(2);
    auto failure = velk::replace_file(path, "longer", options);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, velk::WriteFailure::Step::Write);
    EXPECT_EQ(failure->err, EFBIG);
  }
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(read_file(named), "lo");
  EXPECT_EQ(mode_of(named), 0600u) << "the final mode, set before the text";
  EXPECT_TRUE(temporaries_in(tmp.path()).empty()) << "no name of our own either";
}

TEST(AtomicFile, WhatHoldsTheCallersTemporaryNameIsNeverWrittenThrough) {
  TempDir tmp;
  const fs::path path = tmp / "settings.json";
  const fs::path named = tmp / "settings.velkos-new";
  const fs::path victim = tmp / "victim";
  enum class Kind { Symlink, HardLink, Fifo };
  for (const Kind kind : {Kind::Symlink, Kind::HardLink, Kind::Fifo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    write_file(path, "old", fs::perms(0600));
    write_file(victim, "victim", fs::perms(0600));
    velk::Fd fifo_reader;
    switch (kind) {
      case Kind::Symlink: fs::create_symlink(victim, named); break;
      case Kind::HardLink: fs::create_hard_link(victim, named); break;
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(named.c_str(), 0600), 0);
        // With a reader there, a writer that opened the FIFO would not block
        // but send the text down it and rename the FIFO into place.
        fifo_reader.reset(::open(named.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(fifo_reader);
        break;
    }
    ASSERT_TRUE(velk::write_file_atomically(path, "{}\n", {.mode = 0644, .temp = named}).ok());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(read_file(path), "{}\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_file(victim), "victim");
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
    EXPECT_TRUE(temporaries_in(tmp.path()).empty());
  }
}

// Four writers put whole files of one letter each in place while a reader
// checks that it only ever sees one writer's whole text.
constexpr size_t kRaceSize = 256 * 1024;
struct Race {
  int torn = 0, reads = 0, written = 0;
};
Race race_writers(const fs::path& path, int writes, const std::function<bool(const std::string&)>& write) {
  EXPECT_TRUE(velk::write_file_atomically(path, std::string(kRaceSize, 'a')).ok());
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0}, reads{0}, written{0};
  std::thread reader([&] {
    while (writing) {
      const std::string seen = read_file(path);
      ++reads;
      if (seen.size() != kRaceSize || seen.find_first_not_of(seen[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      const std::string data(kRaceSize, static_cast<char>('b' + w));
      for (int i = 0; i < writes; ++i) written += write(data);
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();
  return {torn.load(), reads.load(), written.load()};
}

// Two processes editing one file share the caller's temporary name; threads
// stand in for them here. Some writes may fail, but a reader only ever sees
// one writer's whole text.
TEST(AtomicFile, WritersSharingATemporaryNameNeverPutAHalfWrittenFileInPlace) {
  TempDir tmp;
  const fs::path path = tmp / "settings.json";
  const fs::path named = tmp / "settings.velkos-new";
  const Race race = race_writers(
      path, 40, [&](const std::string& data) { return velk::write_file_atomically(path, data, {.temp = named}).ok(); });
  EXPECT_EQ(race.torn, 0) << "of " << race.reads << " reads";
  EXPECT_GT(race.written, 0);
  const std::string last = read_file(path);
  EXPECT_EQ(last.size(), kRaceSize);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  EXPECT_TRUE(temporaries_in(tmp.path()).empty());
}

TEST(AtomicFile, PathsRelativeToAnOpenFolderStayInIt) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  const velk::Fd folder(::open((tmp / "real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  // The folder's name now leads elsewhere; the open folder is still written.
  fs::rename(tmp / "real", tmp / "moved");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "real");
  ASSERT_TRUE(velk::write_file_atomically("alive", "1", {.folder = folder.get()}).ok());
  ASSERT_TRUE(velk::write_file_atomically("answer", "2", {.temp = "answer.tmp", .folder = folder.get()}).ok());
  EXPECT_EQ(read_file(tmp / "moved" / "alive"), "1");
  EXPECT_EQ(read_file(tmp / "moved" / "answer"), "2");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  EXPECT_TRUE(temporaries_in(tmp / "moved").empty());
}

TEST(AtomicFile, AFolderAtThePathIsNotReplaced) {
  TempDir tmp;
  fs::create_directories(tmp / "folder" / "inside");
  auto failure = velk::replace_file(tmp / "folder", "x");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, velk::WriteFailure::Step::Replace);
  EXPECT_EQ(failure->err, EISDIR);
  EXPECT_EQ(velk::write_file_atomically(tmp / "folder", "x").error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(tmp / "folder" / "inside"));
  EXPECT_TRUE(temporaries_in(tmp.path()).empty());
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir tmp;
  const fs::path path = tmp / "settings.json";
  write_file(path, "old", fs::perms(0640));
  {
    files_support::FileSizeLimit limit(4);
    auto failure = velk::replace_file(path, "longer than four bytes");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, velk::WriteFailure::Step::Write);
    EXPECT_EQ(failure->err, EFBIG);
  }
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_TRUE(temporaries_in(tmp.path()).empty());

  // A folder that is not there: nothing is made.
  auto missing = velk::write_file_atomically(tmp / "nowhere" / "file", "x");
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

namespace {

std::atomic<uint64_t> g_next_random{1};
uint64_t counting_random() { return g_next_random++; }
uint64_t same_random() { return 1; }

}  // namespace

TEST(AtomicFile, NeverFollowsALinkAtATemporaryName) {
  TempDir tmp;
  const fs::path path = tmp / "notes";
  const fs::path victim = tmp / "victim";
  write_file(victim, "victim", fs::perms(0644));
  // Someone guessed the first temporary name and put a link there.
  const fs::path trap = tmp / fmt::format(".notes.{}.{:016x}.tmp", ::getpid(), 1);
  fs::create_symlink(victim, trap);

  g_next_random = 1;
  ASSERT_TRUE(velk::write_file_atomically(path, "mine", {.random = counting_random}).ok());
  EXPECT_EQ(read_file(path), "mine");
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_EQ(fs::read_symlink(trap), victim) << "the link is not ours to remove";
  EXPECT_EQ(temporaries_in(tmp.path()), std::vector<std::string>{trap.filename().string()});

  // Every name taken: a failure, and nothing written anywhere.
  auto failure = velk::replace_file(path, "again", {.random = same_random});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->err, EEXIST);
  EXPECT_EQ(read_file(path), "mine");
  EXPECT_EQ(read_file(victim), "victim");
}

TEST(AtomicFile, ConcurrentWritersNeverInterleave) {
  TempDir tmp;
  const fs::path path = tmp / "shared";
  const Race race =
      race_writers(path, 25, [&](const std::string& data) { return velk::write_file_atomically(path, data).ok(); });
  EXPECT_EQ(race.written, 100);
  EXPECT_EQ(race.torn, 0) << "of " << race.reads << " reads";
  EXPECT_GT(race.reads, 0);
  EXPECT_TRUE(temporaries_in(tmp.path()).empty());
}

TEST(AtomicFile, TheSignalSafeWriterPutsTheFileInPlaceOrNothing) {
  TempDir tmp;
  const fs::path path = tmp / "panic.json";
  const fs::path temp = tmp / ".panic.json.1.signal.tmp";
  write_file(temp, "left from a crash", fs::perms(0644));
  const std::string record = R"({"message":"fatal signal SIGSEGV"})";
  ASSERT_TRUE(velk::replace_file_from_signal(temp.c_str(), path.c_str(), record.data(), record.size()));
  EXPECT_EQ(read_file(path), record);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));

  // A link at the temporary name is removed, never written through.
  write_file(tmp / "victim", "victim");
  fs::create_symlink(tmp / "victim", temp);
  ASSERT_TRUE(velk::replace_file_from_signal(temp.c_str(), path.c_str(), "{}", 2));
  EXPECT_EQ(read_file(tmp / "victim"), "victim");
  EXPECT_EQ(read_file(path), "{}");

  // A folder at the path: nothing in place, the temporary file gone.
  fs::create_directories(tmp / "folder" / "inside");
  EXPECT_FALSE(velk::replace_file_from_signal(temp.c_str(), (tmp / "folder").c_str(), "{}", 2));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_TRUE(fs::is_directory(tmp / "folder" / "inside"));
}

// The manual clock.

TEST(ManualClock, TimeMovesOnlyWhenAdvancedAndTheCalendarMovesWithIt) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  velk::ManualClock clock(at);
  const auto start = clock.now();
  EXPECT_EQ(clock.wall(), at);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(clock.wall(), at + 1500ms);
  EXPECT_EQ(clock.waits_begun(), 0u);
}

TEST(ManualClock, ASleeperWakesWhenItsTimeIsReachedAndNotBefore) {
  velk::ManualClock clock;
  const auto start = clock.now();
  std::atomic<bool> short_done{false}, long_done{false};
  std::thread short_sleeper([&] {
    clock.sleep_for(1s);
    short_done = true;
  });
  std::thread long_sleeper([&] {
    clock.sleep_until(start + 10s);
    long_done = true;
  });
  ASSERT_TRUE(clock.await_waits(2));
  EXPECT_EQ(clock.waiting(), 2u);

  clock.advance(999ms);
  EXPECT_FALSE(short_done.load());
  clock.advance(1ms);
  short_sleeper.join();
  EXPECT_TRUE(short_done.load());
  EXPECT_EQ(clock.waiting(), 1u) << "the long sleep goes on";
  EXPECT_FALSE(long_done.load());

  clock.advance(9s);
  long_sleeper.join();
  EXPECT_TRUE(long_done.load());
  EXPECT_EQ(clock.waiting(), 0u);
  EXPECT_EQ(clock.now() - start, 10s);
}

TEST(ManualClock, AWaitEndsWhenItsConditionComesTrueWithoutTimePassing) {
  velk::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::optional<bool> result;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    result = clock.wait_for(lock, cv, 300s, [&] { return answered; });
  });
  ASSERT_TRUE(clock.await_waits(1));
  {
    std::lock_guard lock(mu);
    answered = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(result, true);
  EXPECT_EQ(clock.now(), velk::ManualClock().now());

  // A deadline already past: no waiting at all.
  std::unique_lock lock(mu);
  answered = false;
  EXPECT_FALSE(clock.wait_until(lock, cv, clock.now(), [&] { return answered; }));
}

TEST(ManualClock, WithAutoAdvanceAWaitMovesTheTimeToItsDeadlineAtOnce) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  velk::ManualClock clock(at);
  const auto start = clock.now();
  clock.set_auto_advance(true);
  clock.sleep_for(250ms);
  clock.sleep_for(250ms);
  EXPECT_EQ(clock.now() - start, 500ms);
  EXPECT_EQ(clock.wall(), at + 500ms);
  EXPECT_EQ(clock.waits_begun(), 2u);
  EXPECT_EQ(clock.waiting(), 0u);

  // A condition already true, or a deadline already past, moves nothing.
  std::mutex mu;
  std::condition_variable cv;
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(clock.wait_for(lock, cv, 1h, [] { return true; }));
    EXPECT_FALSE(clock.wait_until(lock, cv, start, [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  EXPECT_EQ(clock.now() - start, 500ms);

  // A sleeper on another thread (from before the switch) wakes when an
  // automatic move reaches its time, and not before.
  clock.set_auto_advance(false);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(1s);
    woke = true;
  });
  ASSERT_TRUE(clock.await_waits(5));  // every wait counts, those that did not block too
  clock.set_auto_advance(true);
  clock.sleep_for(999ms);
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(clock.waiting(), 1u);
  clock.sleep_for(1ms);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.now() - start, 1500ms);

  // Off again: a wait blocks until advanced.
  clock.set_auto_advance(false);
  std::thread blocked([&] { clock.sleep_for(1s); });
  ASSERT_TRUE(clock.await_waits(8));
  EXPECT_EQ(clock.waiting(), 1u);
  clock.advance(1s);
  blocked.join();
  EXPECT_EQ(clock.now() - start, 2500ms);
}

TEST(RealClock, SleepsAndWaitsEndOnTheirCondition) {
  const auto& clock = velk::real_clock();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  EXPECT_TRUE(clock->wait_for(lock, cv, 1h, [] { return true; })) << "a condition already true ends it at once";
  EXPECT_FALSE(clock->wait_until(lock, cv, clock->now() - 1s, [] { return false; }));
}
