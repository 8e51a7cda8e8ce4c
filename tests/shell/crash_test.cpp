/*
 * Tests how a dying program leaves a record of its panic and how the app later hands out that
 * record and the system's crash reports. The hook writes last-panic.json into the folder it was
 * given, and crash_panic_take answers its text and removes it. CrashTest runs this within one
 * process under a temporary HOME. The death tests let a second process install the hook and die,
 * then read its record from a folder both processes can name. The last tests fill a reports folder
 * and check which files crash_reports picks, in what order and how much of each.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "files_support.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/permissions.h"
#include "shell/crash.h"
#include "shell/stand_in/crash.h"
#include "support.h"
#include "util/text.h"

namespace fs = std::filesystem;
using files_support::read_file;
using files_support::write_file;
using testing_support::call;
using testing_support::make_shell_app;
using tk::Json;

namespace {

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Sets a file's modification time in milliseconds since 1970.
void set_mtime_ms(const fs::path& p, uint64_t ms) {
  files_support::set_mtime(p, std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// A fresh HOME for one test, with the app data folder of the test app.
class CrashTest : public ::testing::Test {
 protected:
  // HOME is replaced before the app is made and asked for its data folder, so both data_ and
  // reports_ lie under the temporary folder and the user's real files stay untouched.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velk-crash-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the pattern
    // is the folder's real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    home_ = pattern;
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.c_str(), 1);
    h_ = make_shell_app();
    data_ = *h_.app->app_data_dir();
    reports_ = home_ / "Library" / "Logs" / "DiagnosticReports";
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // With an error code, a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Builds a report whose first line is the JSON header with the bundle id. The rest has to begin
  // with a line break, or it would run into the header.
  std::string report(const std::string& bundle_id, const std::string& rest = "\n{\"crash\":true}\n") {
    return "{\"app_name\":\"Velk\",\"bundleID\":\"" + bundle_id + "\",\"os_version\":\"macOS 15.1\"}" + rest;
  }
  Json reports_since(uint64_t since) {
    auto r = call(*h_.app, "crash_reports", Json({{"sinceMs", since}}));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value().json : Json();
  }
  Json take() { return call(*h_.app, "crash_panic_take").value().json; }
  // Panics in blocking work through a command whose platform call dies.
  std::string panic_in_blocking_work(const std::string& message) {
    // The grants are shared by the whole process, so they are reset before returning; otherwise
    // every later display count would die too. "(answered)" marks a call that unexpectedly got a
    // result.
    platform::stand_in::Grants grants;
    grants.displays_die = message;
    platform::stand_in::set_grants(grants);
    auto r = call(*h_.app, "mac_display_count");
    platform::stand_in::set_grants({});
    return r.ok() ? "(answered)" : r.error();
  }

  fs::path home_, data_, reports_;
  // No value means HOME was not set at all, which TearDown restores by unsetting it rather than by
  // setting an empty string.
  std::optional<std::string> old_home_;
  testing_support::HeadlessApp h_;
};

}  // namespace

TEST_F(CrashTest, APanicInBlockingWorkLeavesARecordThatIsTakenOnce) {
  crash::install_panic_hook(data_);
  // This time and the one read after the take enclose the record's own time, so the check needs no
  // fixed clock.
  const uint64_t before = now_ms();
  const std::string error = panic_in_blocking_work("the display list is gone");
  EXPECT_TRUE(error.starts_with("the action did not finish: task ")) << error;
  EXPECT_TRUE(error.ends_with("panicked with message \"the display list is gone\"")) << error;

  const Json taken = take();
  ASSERT_TRUE(taken.is_string()) << taken;
  const std::string text = taken.get<std::string>();
  const Json record = Json::parse(text);
  // Parsing and writing again gives the same text only if the record holds no extra spaces or line
  // breaks.
  EXPECT_EQ(text, record.dump());  // compact, as written
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // Order matters here: the keys come back as they were written, whereas sorted keys would begin
  // with "at".
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "location", "thread", "at"}));
  EXPECT_EQ(record["message"], "the display list is gone");
  EXPECT_TRUE(record["location"].get<std::string>().find("runtime.cpp:") != std::string::npos) << record;
  EXPECT_EQ(record["thread"], "velk-blocking");
  EXPECT_GE(record["at"].get<uint64_t>(), before);
  EXPECT_LE(record["at"].get<uint64_t>(), now_ms());

  EXPECT_EQ(take(), nullptr);
  EXPECT_TRUE(fs::is_empty(data_)) << "a temporary file was left behind";
}

TEST_F(CrashTest, OnlyTheLastPanicIsKeptAndNothingIsWrittenWithoutTheHook) {
  (void)panic_in_blocking_work("before the hook");
  EXPECT_FALSE(fs::exists(data_ / "last-panic.json"));

  crash::install_panic_hook(home_ / "elsewhere");
  crash::install_panic_hook(data_);  // a second install only moves the record
  (void)panic_in_blocking_work("first");
  (void)panic_in_blocking_work("second");
  EXPECT_FALSE(fs::exists(home_ / "elsewhere"));
  EXPECT_EQ(Json::parse(take().get<std::string>())["message"], "second");
}

TEST_F(CrashTest, ARecordThatIsNotUtf8IsNotAnsweredAndStays) {
  // 0xFF cannot occur in UTF-8, so this text could not be answered as a string.
  write_file(data_ / "last-panic.json", "{\"message\":\"\xFF\"}");
  EXPECT_EQ(take(), nullptr);
  EXPECT_EQ(read_file(data_ / "last-panic.json"), "{\"message\":\"\xFF\"}");
  // One entry means the record itself and no renamed copy or temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1);

  ::unsetenv("HOME");  // no app data folder at all
  EXPECT_EQ(take(), nullptr);
}

TEST_F(CrashTest, ARecordOverTheCapIsNotAnsweredAndStays) {
  // At the cap it is whole; one byte more and it would be cut.
  const std::string whole = "{\"message\":\"" + std::string(crash::kRecordBytes - 14, 'm') + "\"}";
  ASSERT_EQ(whole.size(), crash::kRecordBytes);
  write_file(data_ / "last-panic.json", whole);
  EXPECT_EQ(take(), whole);
  EXPECT_FALSE(fs::exists(data_ / "last-panic.json"));

  // One filler byte more than above: 12 + (kRecordBytes - 13) + 2 = kRecordBytes + 1.
  const std::string over = "{\"message\":\"" + std::string(crash::kRecordBytes - 13, 'm') + "\"}";
  write_file(data_ / "last-panic.json", over);
  EXPECT_EQ(take(), nullptr);
  EXPECT_EQ(read_file(data_ / "last-panic.json"), over);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1);
}

TEST_F(CrashTest, ARecordThatCannotBeDeletedIsAnsweredEveryTime) {
  const std::string text = R"({"message":"kept","location":"a.cpp:1","thread":"main","at":5})";
  write_file(data_ / "last-panic.json", text);
  fs::permissions(home_, fs::perms(0755));
  // Opens each folder from the data folder up to, but not including, home_, which was opened just
  // before. The unprivileged user needs to pass through all of them to reach the record.
  for (fs::path p = data_; p != home_; p = p.parent_path()) fs::permissions(p, fs::perms(0755));
  files_support::give_to_unprivileged(home_);
  fs::permissions(data_, fs::perms(0555));  // read-only: nothing in it can be moved or removed

  // Root is not held back by permission bits, so the takes must run as another user for the
  // read-only folder to have any effect. The number tells what went wrong: 1 or 2 for the take
  // that came back empty, 3 for a different text.
  const int status = files_support::as_unprivileged([&] {
    for (int i = 0; i < 2; ++i) {
      auto taken = crash::take_panic(data_);
      if (!taken) return 1 + i;
      if (*taken != text) return 3;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(data_ / "last-panic.json"), text);
  // Deleting a file needs write permission on its folder, so TearDown could not clear this one
  // without the change back.
  fs::permissions(data_, fs::perms(0755));
}

TEST(PanicRecord, TheMessageKeepsItsFirst300CharactersWhole) {
  std::string long_message;
  // Each round adds two characters of 2 and 4 bytes. The limit counts characters, not bytes: 300
  // characters are 150 rounds, or 150 * 6 = 900 bytes, and no character is split.
  for (int i = 0; i < 500; ++i) long_message += "\u00e9\U0001F600";
  struct Case {
    std::string message, kept;
  } cases[] = {
      {"", ""},
      {long_message, long_message.substr(0, 150 * (2 + 4))},
      {std::string(1000, 'x'), std::string(300, 'x')},
      {"bad \xC3 byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    const Json record = Json::parse(crash::record_text({c.message, "a.cpp:1", "unnamed", 5}));
    EXPECT_EQ(record["message"], c.kept);
  }
  // Quotes in the message are escaped, and the time is written as a number rather than a string.
  EXPECT_EQ(crash::record_text({"boom \"quoted\"", "shell/x.cpp:12", "main", 1700000000000}),
            R"({"message":"boom \"quoted\"","location":"shell/x.cpp:12","thread":"main","at":1700000000000})");
}

namespace {

// Death tests run in a new process that sets its own scene up again: the
// folder is named after the process that waits for it.
fs::path death_folder(pid_t waiting) {
  return fs::temp_directory_path() / ("velk-crash-death-" + std::to_string(waiting));
}

// Runs in the waiting process, whose own id is what the dying process gets from getppid, so both
// arrive at the same folder. The folder is removed before parsing, so a garbled record leaves
// nothing behind. A missing or empty record becomes null, which fails the callers' is_object
// checks.
Json death_record() {
  const fs::path folder = death_folder(::getpid());
  const std::string text = read_file(folder / "last-panic.json");
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (text.empty()) return nullptr;
  return Json::parse(text);
}

// The thread names itself before calling fn, so the name is in place by the time of death. A null
// name skips that step.
void run_named(const char* name, void (*fn)()) {
  std::thread([name, fn] {
    if (name) pthread_setname_np(pthread_self(), name);
    fn();
  }).join();
}

// True for a death by signal and for any exit status other than 0. The _Exit(0) calls placed after
// the fatal steps therefore make a test fail if the process lives on.
bool died(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

}  // namespace

TEST(PanicHookDeathTest, AFatalToolkitErrorOnAnUnnamedThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both must hold: the process exits with 101, and its error output contains the panic's text.
  EXPECT_EXIT(
      {
        crash::install_panic_hook(death_folder(::getppid()));
        run_named(nullptr, [] { tk::panic("Failed to setup app: the tray would not come"); });
      },
      ::testing::ExitedWithCode(101), "the tray would not come");
  const Json record = death_record();
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["message"], "Failed to setup app: the tray would not come");
  EXPECT_EQ(record["thread"], "unnamed");
  EXPECT_EQ(record["location"], "");
}

TEST(PanicHookDeathTest, TerminateKeepsTheExceptionTextAndTheAbortAfterItChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception that leaves a thread's function ends in std::terminate, and the abort after it
  // raises SIGABRT. The record must still hold the exception's text, not a message about that
  // signal.
  EXPECT_EXIT(
      {
        crash::install_panic_hook(death_folder(::getppid()));
        run_named("velk-worker", [] { throw std::runtime_error("nobody caught this"); });
      },
      died, "nobody caught this");
  const Json record = death_record();
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["message"], "nobody caught this");
  EXPECT_EQ(record["thread"], "velk-worker");
}

namespace {

// One death per test: the new process runs the test again up to its death.
void expect_signal_recorded(const char* thread, int sig, const std::string& message, const std::string& thread_seen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        crash::install_panic_hook(death_folder(::getppid()));
        if (thread) {
          // raise signals the calling thread, so it has to be called on the named thread for the
          // record to carry that name.
          std::thread([thread, sig] {
            pthread_setname_np(pthread_self(), thread);
            ::raise(sig);
          }).join();
        } else {
          ::raise(sig);
        }
        std::_Exit(0);  // not reached: the signal ends the process
      },
      died, "");
  const Json record = death_record();
  ASSERT_TRUE(record.is_object()) << message;
  EXPECT_EQ(record["message"], message);
  EXPECT_EQ(record["location"], "");
  EXPECT_EQ(record["thread"], thread_seen);
  EXPECT_GT(record["at"].get<uint64_t>(), 0u);
}

}  // namespace

namespace {

// Deep enough to overflow any stack; the call through a variable keeps the
// compiler from turning it into a loop.
int overflow(int depth);
int (*volatile g_again)(int) = overflow;
// There is no end condition. The volatile frame makes each call use stack, and the addition after
// the inner call means the frame is still needed when that call is made.
int overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return g_again(depth + 1) + frame[0];
}

// A signal handler cannot run on a stack that has no room left, so a record here also shows that
// the handler had another stack to run on.
void expect_overflow_recorded(const char* thread, const std::string& thread_seen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        crash::install_panic_hook(death_folder(::getppid()));
        if (thread) {
          std::thread([thread] {
            pthread_setname_np(pthread_self(), thread);
            (void)overflow(0);
          }).join();
        } else {
          (void)overflow(0);
        }
        std::_Exit(0);  // not reached
      },
      died, "");
  const Json record = death_record();
  ASSERT_TRUE(record.is_object()) << "a stack overflow left no record";
  EXPECT_EQ(record["message"], "fatal signal SIGSEGV");
  EXPECT_EQ(record["thread"], thread_seen);
}

}  // namespace

TEST(PanicHookDeathTest, AStackOverflowOnTheMainThread) { expect_overflow_recorded(nullptr, "main"); }

// Alternate signal stacks belong to single threads and are not inherited, so a thread started
// after the hook was installed is a case apart from the main thread.
TEST(PanicHookDeathTest, AStackOverflowOnAThreadTheProgramStarted) {
  expect_overflow_recorded("velk-deep", "velk-deep");
}

TEST(PanicHookDeathTest, ASegmentationFaultOnTheMainThread) {
  expect_signal_recorded(nullptr, SIGSEGV, "fatal signal SIGSEGV", "main");
}

TEST(PanicHookDeathTest, ABusErrorOnANamedThread) {
  expect_signal_recorded("velk-reader", SIGBUS, "fatal signal SIGBUS", "velk-reader");
}

TEST(PanicHookDeathTest, AnArithmeticFaultOnANamedThread) {
  expect_signal_recorded("velk-math", SIGFPE, "fatal signal SIGFPE", "velk-math");
}

TEST_F(CrashTest, ReportsAreTheAppsThreeNewestRegularIpsFilesAfterTheTime) {
  const uint64_t t = 1700000000000;
  // Four matching reports, changed at t + 1000 to t + 4000. Only three are answered, so the
  // oldest, number 1, drops out.
  for (int i = 1; i <= 4; ++i) {
    write_file(reports_ / ("Velk-" + std::to_string(i) + ".ips"),
               report("app.velk.test", "\nreport " + std::to_string(i)));
    set_mtime_ms(reports_ / ("Velk-" + std::to_string(i) + ".ips"), t + i * 1000);
  }
  // Newer, but not the app's own reports, not regular files, or not "ips".
  write_file(reports_ / "Other.ips", report("com.other.app"));
  // Newer than the four real reports: if this file were wrongly accepted, it would come first and
  // push one of them out.
  set_mtime_ms(reports_ / "Other.ips", t + 9000);
  write_file(reports_ / "Velk-upper.IPS", report("app.velk.test"));
  set_mtime_ms(reports_ / "Velk-upper.IPS", t + 9000);
  write_file(reports_ / "Velk.ips.txt", report("app.velk.test"));
  ASSERT_EQ(::mkfifo((reports_ / "Velk-fifo.ips").c_str(), 0600), 0);  // reading it would block
  // The link leads to a report that does qualify, so following it would answer report 4 twice.
  fs::create_symlink(reports_ / "Velk-4.ips", reports_ / "Velk-link.ips");
  // The header names the right app, but the 0xFF after it is not UTF-8, which rules out the whole
  // file.
  write_file(reports_ / "Velk-garbled.ips", "{\"bundleID\":\"app.velk.test\"}\xFF");
  set_mtime_ms(reports_ / "Velk-garbled.ips", t + 9000);

  EXPECT_EQ(reports_since(t), Json({report("app.velk.test", "\nreport 4"), report("app.velk.test", "\nreport 3"),
                                    report("app.velk.test", "\nreport 2")}));
  // A report changed exactly at the time is not newer than it.
  EXPECT_EQ(reports_since(t + 3000), Json({report("app.velk.test", "\nreport 4")}));
  // The newest report was changed at exactly t + 4000, so none is left, and the answer is an empty
  // list rather than null.
  EXPECT_EQ(reports_since(t + 4000), Json::array());
}

TEST_F(CrashTest, AReportIsKnownByItsHeaderAndCutToItsFirstQuarterMegabyte) {
  // Spaces around the colon, and a large report.
  const std::string spaced = "{\"bundleID\" :  \"app.velk.test\"}\n" + std::string(1 << 20, 'r');
  write_file(reports_ / "spaced.ips", spaced);
  // 262144 bytes is 256 * 1024, so the answer holds the header and only the first part of the 1
  // MiB filler.
  EXPECT_EQ(reports_since(0), Json({spaced.substr(0, 262144)}));
  EXPECT_TRUE(crash::is_velks(reports_ / "spaced.ips", "app.velk.test"));
  // The id must match as a whole; a leading part of it is not enough.
  EXPECT_FALSE(crash::is_velks(reports_ / "spaced.ips", "app.velk"));

  // A character cut by the 4096-byte look still lets the header through; a
  // broken one does not.
  const std::string header = report("app.velk.test", "\n");
  const std::string cut = header + std::string(4095 - header.size(), 'p') + "\u00e9tail";
  // The filler ends at byte 4095, so the first byte of the two-byte character is the last of the
  // 4096 and its second byte falls outside.
  ASSERT_EQ(static_cast<unsigned char>(cut[4095]), 0xC3u);
  write_file(reports_ / "cut.ips", cut);
  EXPECT_TRUE(crash::is_velks(reports_ / "cut.ips", "app.velk.test"));
  // Here the bad sequence lies inside the first 4096 bytes and is followed by "(", so it cannot be
  // a character cut by the limit.
  write_file(reports_ / "broken.ips", header + "\xC3(");
  EXPECT_FALSE(crash::is_velks(reports_ / "broken.ips", "app.velk.test"));
  EXPECT_FALSE(crash::is_velks(reports_ / "missing.ips", "app.velk.test"));
}

TEST_F(CrashTest, WithoutAHomeOrAFolderThereAreNoReports) {
  EXPECT_EQ(reports_since(0), Json::array());  // no folder yet
  // With a valid report in place, the empty answers below can only come from HOME being relative
  // or unset.
  write_file(reports_ / "Velk.ips", report("app.velk.test"));
  ::setenv("HOME", "relative/home", 1);
  EXPECT_EQ(reports_since(0), Json::array());
  ::unsetenv("HOME");
  EXPECT_EQ(reports_since(0), Json::array());
}
