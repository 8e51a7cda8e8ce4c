// The services whose libraries load on first use (text recognition, PDFs, the
// audio hardware), as the program links them: through their modules, which
// sit beside this test program as beside `velk`. The commands run through the
// program's whole command path on the headless backend.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pdf_support.h"
#include "picture_support.h"
#include "platform/app_bundle.h"
#include "screen/detect.h"
#include "shell/updater.h"
#include "support.h"
#include "util/scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kModules[] = {"libvelk_recognition.so", "libvelk_pdf.so", "libvelk_pipewire.so",
                                "libvelk_detectors.so", "libvelk_https.so"};

// A copied text with a phone number in it, in French.
constexpr const char* kCopied = "Appelez-moi au +33 1 42 68 53 00 demain matin, je serai au bureau toute la journée.";

fs::path own_folder() { return platform::running_executable().value_or(fs::path()).parent_path(); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files the commands are handed, in a scratch folder of their own.
class Files {
 public:
  Files() : dir_(velk::ScratchDir::make("velk-modules-test-").value()) {
    pdf_support::make_pdf(at("one.pdf"), {"first page", "second page"});
    pdf_support::make_pdf(at("two.pdf"), {"third page"});
    picture_support::draw_png(at("grid.png"), 900, 320, picture_support::grid());
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

 private:
  velk::ScratchDir dir_;
};

// The update feed at an address where nothing listens.
std::string unanswered_feed() {
  return "https://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/mac/latest.json";
}

updater::ScopedFeed feed_at(const std::string& endpoint) {
  auto feed = updater::configured_feed();
  feed.endpoint = endpoint;
  return updater::ScopedFeed(feed);
}

tk::Answer call(tk::App& app, const std::string& name, tk::Json payload = tk::Json::object()) {
  return testing_support::call(app, name, std::move(payload));
}

std::string error_of(tk::App& app, const std::string& name, tk::Json payload = tk::Json::object()) {
  auto a = call(app, name, std::move(payload));
  EXPECT_FALSE(a.ok()) << name << " answered " << (a.ok() ? a.value().json.dump() : "");
  return a.ok() ? std::string() : a.error();
}

TEST(Modules, TheCommandsWorkThroughTheModules) {
  for (const char* module : kModules) ASSERT_TRUE(fs::exists(own_folder() / module)) << module;
  Files files;
  auto shell = testing_support::make_shell_app();
  tk::App& app = *shell.app;

  auto pdf = call(app, "mac_read_file", {{"path", files.at("one.pdf")}});
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  EXPECT_EQ(pdf.value().json["pages"], 2);
  EXPECT_NE(pdf.value().json["text"].get<std::string>().find("second page"), std::string::npos);
  auto merged =
      call(app, "finder_merge_pdfs", {{"paths", {files.at("one.pdf"), files.at("two.pdf")}}, {"name", "All"}});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(pdf_support::page_count(merged.value().json.get<std::string>()), 3);

  auto snippet = call(app, "finder_snippet", {{"path", files.at("grid.png")}});
  ASSERT_TRUE(snippet.ok()) << snippet.error();
  EXPECT_EQ(snippet.value().json["text"], picture_support::kGridText);

  const tk::Json detected = detect::detect(kCopied);
  ASSERT_EQ(detected["found"].size(), 1u) << detected.dump();
  EXPECT_EQ(detected["found"][0]["kind"], "phone");
  EXPECT_EQ(detected["language"], "fr");

  // libcurl's own reason: it ran.
  const std::string endpoint = unanswered_feed();
  const auto feed = feed_at(endpoint);
  EXPECT_TRUE(error_of(app, "update_check").starts_with("could not fetch " + endpoint + ": Failed to connect"));

  // No PipeWire runs here: the hardware is reached, and lists nothing.
  auto listed = call(app, "list_audio_processes");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(listed.value().json.is_array());
}

// Run only by the test below, from a copy of this program in a folder without
// the modules.
TEST(Alone, DISABLED_WithoutTheModulesTheCommandsSaySo) {
  for (const char* module : kModules) ASSERT_FALSE(fs::exists(own_folder() / module)) << module;
  Files files;
  auto shell = testing_support::make_shell_app();
  tk::App& app = *shell.app;

  EXPECT_EQ(error_of(app, "mac_read_file", {{"path", files.at("one.pdf")}}), "Reading PDFs is not available.");
  EXPECT_EQ(
      error_of(app, "finder_merge_pdfs", {{"paths", {files.at("one.pdf"), files.at("two.pdf")}}, {"name", "All"}}),
      "Merging PDFs is not available.");
  EXPECT_EQ(error_of(app, "finder_snippet", {{"path", files.at("grid.png")}}), "Text recognition is not available.");
  const std::string no_audio = "System audio capture is not available.";
  EXPECT_EQ(error_of(app, "start_system_tap", {{"sampleRate", 48000}}), no_audio);
  EXPECT_EQ(error_of(app, "probe_system_audio"), no_audio);
  EXPECT_EQ(error_of(app, "list_audio_processes"), no_audio);
  const auto feed = feed_at(unanswered_feed());
  EXPECT_EQ(error_of(app, "update_check"), "the updater could not load its HTTPS library");
  // The detectors cannot be made: nothing is found, not even the language.
  EXPECT_EQ(detect::detect(kCopied).dump(), R"({"found":[],"language":null})");
}

// Runs the test `name` of suite Alone in a copy of this program in a fresh
// folder, with copies of the modules in its resources/ when `resources`, and
// expects it to pass.
void run_alone(const std::string& name, bool resources) {
  auto dir = velk::ScratchDir::make("velk-modules-alone-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  const fs::path copy = dir.value() / "velk_modules_tests";
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all);
  if (resources) {
    fs::create_directory(dir.value() / "resources");
    for (const char* module : kModules) fs::copy_file(own_folder() / module, dir.value() / "resources" / module);
  }
  const fs::path out = dir.value() / "output";

  std::vector<std::string> words = {copy.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=Alone." + name};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, copy.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  const int status = testing_support::wait_exit(pid, std::chrono::seconds(60));
  const std::string said = read_all(out);
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

TEST(Modules, WithoutThemTheCommandsSaySo) { run_alone("DISABLED_WithoutTheModulesTheCommandsSaySo", false); }

// As an installed bundle holds them.
TEST(Alone, DISABLED_TheModulesInResourcesAreOpened) {
  for (const char* module : kModules) {
    ASSERT_FALSE(fs::exists(own_folder() / module)) << module;
    ASSERT_TRUE(fs::exists(own_folder() / "resources" / module)) << module;
  }
  Files files;
  auto shell = testing_support::make_shell_app();
  auto pdf = call(*shell.app, "mac_read_file", {{"path", files.at("one.pdf")}});
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  EXPECT_EQ(pdf.value().json["pages"], 2);
  auto listed = call(*shell.app, "list_audio_processes");
  EXPECT_TRUE(listed.ok()) << listed.error();
}

TEST(Modules, AnInstalledBundleOpensThemFromItsResources) {
  run_alone("DISABLED_TheModulesInResourcesAreOpened", true);
}

}  // namespace

int main(int argc, char** argv) {
  // A home of our own, so no configuration of the real one is read.
  auto home = velk::ScratchDir::make("velk-modules-home-");
  if (!home) return 2;
  ::setenv("HOME", home.value().path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.value().path().c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
