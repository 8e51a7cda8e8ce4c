// The services whose libraries load on first use (PDFs, the audio hardware),
// as the program links them: through their modules, which sit beside this
// test program as beside `velk`; text recognition through velk-recognize. The commands run through the
// program's whole command path on the headless backend. Copies of this
// program, laid out as a build tree or an installed bundle, show where the
// program takes its modules and helper programs from, and which it refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "archive_support.h"
#include "hidden_folder.h"
#include "pdf_support.h"
#include "picture_support.h"
#include "planted.h"
#include "platform/app_bundle.h"
#include "platform/build_identity.h"
#include "platform/file_build.h"
#include "platform/linux/stand_in/app_bundle.h"
#include "screen/detect.h"
#include "shell/update_archive.h"
#include "shell/updater.h"
#include "support.h"
#include "toolkit/display_backend.h"
#include "util/fd.h"
#include "util/scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kModules[] = {"libvelk_pdf.so", "libvelk_pipewire.so", "libvelk_detectors.so", "libvelk_https.so"};
// The helper programs the program starts, and velk-mac's sound module.
const char* const kHelpers[] = {"velk-mac", "velk-mac-audio.so", "velk-mdfind", "velk-recognize"};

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

// Run in a copy of this program whose modules are missing, or are not its
// own, or were made by another build.
TEST(Alone, DISABLED_WithoutTheModulesTheCommandsSaySo) {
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

// Prints, as "[outcome] what: answer" lines, what the commands that reach a
// module or a helper program answer: "ok" when they did their work.
void tell_outcomes() {
  Files files;
  const fs::path home = std::getenv("HOME");
  fs::create_directories(home / "Documents");
  std::ofstream(home / "Documents" / "needle notes.txt") << "found";
  auto shell = testing_support::make_shell_app();
  tk::App& app = *shell.app;
  const auto tell = [](const char* what, const tk::Answer& a, const std::function<bool(const tk::Json&)>& did) {
    const std::string said = !a.ok() ? a.error() : did(a.value().json) ? "ok" : a.value().json.dump();
    std::printf("[outcome] %s: %s\n", what, said.c_str());
  };
  tell("pdf", call(app, "mac_read_file", {{"path", files.at("one.pdf")}}),
       [](const tk::Json& j) { return j["pages"] == 2; });
  tell("picture", call(app, "mac_read_file", {{"path", files.at("grid.png")}}),
       [](const tk::Json& j) { return j["kind"] == "picture"; });
  tell("convert", call(app, "finder_convert_images", {{"paths", {files.at("grid.png")}}, {"format", "jpeg"}}),
       [](const tk::Json& j) { return j.size() == 1; });
  tell("find", call(app, "mac_find_files", {{"query", "needle"}}), [](const tk::Json& j) { return j.size() == 1; });
  tell("text", call(app, "finder_snippet", {{"path", files.at("grid.png")}}),
       [](const tk::Json& j) { return j["text"] == picture_support::kGridText; });
}

TEST(Alone, DISABLED_TellsWhatTheCommandsAnswer) { tell_outcomes(); }

using Outcomes = std::map<std::string, std::string>;

const Outcomes kAllDone = {{"pdf", "ok"}, {"picture", "ok"}, {"convert", "ok"}, {"find", "ok"}, {"text", "ok"}};

Outcomes outcomes_in(const std::string& said) {
  Outcomes found;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kMark = "[outcome] ";
    const size_t colon = line.find(": ");
    if (line.starts_with(kMark) && colon != std::string::npos)
      found[line.substr(kMark.size(), colon - kMark.size())] = line.substr(colon + 2);
  }
  return found;
}

// This program, put at `to`: a hard link where the file system allows, else
// a copy. Never chmod'ed: a link shares the build's file.
void place_self(const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(fs::read_symlink("/proc/self/exe"), to, ec);
  if (ec) fs::copy_file("/proc/self/exe", to);
}

enum class Shape { bare, build_tree, bundle };

// `folder`, made to hold a copy of this program as "velk" and, but for a bare
// one, copies of the modules and helper programs: beside it in a build tree,
// in resources/ beside the marker in a bundle. Answers where those are.
fs::path lay_out(const fs::path& folder, Shape shape) {
  fs::create_directories(folder);
  place_self(folder / "velk");
  fs::path files = folder;
  if (shape == Shape::bundle) {
    std::ofstream(folder / platform::kBundleMarker) << "Velk\n";
    files /= platform::kBundleResources;
    fs::create_directory(files);
  }
  if (shape != Shape::bare) {
    for (const char* module : kModules) fs::copy_file(own_folder() / module, files / module);
    for (const char* helper : kHelpers) fs::copy_file(own_folder() / helper, files / helper);
  }
  return files;
}

struct Ran {
  int status = -1;
  std::string said;  // standard output and error
};

// Runs the test `name` of suite Alone in `program`, a copy of this program,
// with `env` ("NAME=value") in place of those variables, and, when `hidden`,
// in a mount namespace where that folder cannot be reached.
Ran run_alone(const fs::path& program, const std::string& name, const std::vector<std::string>& env = {},
              const char* hidden = nullptr) {
  auto dir = velk::ScratchDir::make("velk-modules-said-");
  if (!dir.ok()) return {-1, dir.error()};
  const fs::path out = dir.value() / "output";
  std::vector<std::string> words = {program.string(), "--gtest_also_run_disabled_tests",
                                    "--gtest_filter=Alone." + name};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    const auto replaced = [&](const std::string& mine) { return v.starts_with(mine.substr(0, mine.find('=') + 1)); };
    if (std::none_of(env.begin(), env.end(), replaced)) vars.emplace_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {-1, "no output file"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (hidden && !testing_support::hide_folder(hidden)) ::_exit(125);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  if (pid < 0) return {-1, "no fork"};
  const int status = testing_support::wait_exit(pid, std::chrono::seconds(90));
  return {status, read_all(out)};
}

void expect_passed(const Ran& ran) {
  EXPECT_EQ(ran.status, 0) << ran.said;
  EXPECT_NE(ran.said.find("[  PASSED  ] 1 test"), std::string::npos) << ran.said;
}

// A fresh folder for copies of this program, removed at the end.
velk::ScratchDir scratch() {
  auto made = velk::ScratchDir::make("velk-modules-alone-");
  if (!made.ok()) throw std::runtime_error("no scratch folder: " + made.error());
  return std::move(made).value();
}

TEST(Modules, WithoutThemTheCommandsSaySo) {
  const auto root = scratch();
  lay_out(root / "bare", Shape::bare);
  expect_passed(run_alone(root / "bare" / "velk", "DISABLED_WithoutTheModulesTheCommandsSaySo"));
}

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
  const auto root = scratch();
  lay_out(root / "Velk", Shape::bundle);
  expect_passed(run_alone(root / "Velk" / "velk", "DISABLED_TheModulesInResourcesAreOpened"));
}

// What scripts/install makes holds everything the program runs: with the
// build folder out of reach, the commands that need a module or a helper
// program still do their work.
TEST(Modules, AnInstalledBundleRunsItsOwnFilesWithTheBuildFolderGone) {
  const auto root = scratch();
  const fs::path home = root / "home";
  fs::create_directories(home);
  const std::string install = "env -u XDG_DATA_HOME HOME='" + home.string() +
                              "' PATH=/usr/bin:/bin bash '" VELK_SOURCE_DIR "/scripts/install' '" VELK_BINARY
                              "' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  const fs::path bundle = home / ".local/share/velk/Velk";
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_TEST_ASAN 1
#endif
#endif
#if !defined(VELK_TEST_ASAN)
  // (A sanitizer build keeps its sources' names for its reports, generated
  // ones in the build folder among them.)
  for (const auto& e : fs::recursive_directory_iterator(bundle)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read_all(e.path()).find(VELK_BUILD_DIR), std::string::npos) << e.path() << " names the build folder";
  }
#endif
  // This program in velk's place, to run the commands as velk would.
  fs::remove(bundle / "velk");
  place_self(bundle / "velk");
  const Ran ran = run_alone(bundle / "velk", "DISABLED_TellsWhatTheCommandsAnswer", {}, VELK_BUILD_DIR);
  EXPECT_EQ(outcomes_in(ran.said), kAllDone) << ran.said;
}

// A file someone else could have put there, or could change, counts as
// missing, and the log says why.
TEST(Modules, OnlyFilesThatNoOneElseCanChangeAreUsed) {
  const std::string no_pdf = "Reading PDFs is not available.";
  const std::string no_picture = "grid.png could not be read as a picture.";
  const std::string no_search = "Spotlight did not answer.";
  const std::string no_convert = "could not start /usr/bin/sips: No such file or directory (os error 2)";
  const std::string no_text = "Text recognition is not available.";
  struct Case {
    const char* name;
    std::function<void(const fs::path& above, const fs::path& resources)> change;
    Outcomes outcomes;
    std::function<std::string(const fs::path& above, const fs::path& resources)> logged;
  } cases[] = {
      {"a module another user owns",
       [](auto&, auto& r) { ASSERT_EQ(::lchown((r / "libvelk_pdf.so").c_str(), 65534, 65534), 0); },
       {{"pdf", no_pdf}, {"picture", "ok"}, {"convert", "ok"}, {"find", "ok"}, {"text", "ok"}},
       [](auto&, auto& r) {
         return "[modules] libvelk_pdf.so could not be loaded: " + (r / "libvelk_pdf.so").string() +
                " belongs to user 65534";
       }},
      {"a module anyone may change",
       [](auto&, auto& r) { fs::permissions(r / "libvelk_pdf.so", fs::perms(0646)); },
       {{"pdf", no_pdf}, {"picture", "ok"}, {"convert", "ok"}, {"find", "ok"}, {"text", "ok"}},
       [](auto&, auto& r) {
         return "[modules] libvelk_pdf.so could not be loaded: " + (r / "libvelk_pdf.so").string() +
                " can be written by anyone";
       }},
      {"velk-mac another user owns",
       [](auto&, auto& r) { ASSERT_EQ(::lchown((r / "velk-mac").c_str(), 65534, 65534), 0); },
       {{"pdf", "ok"}, {"picture", no_picture}, {"convert", no_convert}, {"find", "ok"}, {"text", "ok"}},
       [](auto&, auto& r) {
         return "[helpers] velk-mac cannot be run: " + (r / "velk-mac").string() + " belongs to user 65534";
       }},
      {"velk-recognize another user owns",
       [](auto&, auto& r) { ASSERT_EQ(::lchown((r / "velk-recognize").c_str(), 65534, 65534), 0); },
       {{"pdf", "ok"}, {"picture", "ok"}, {"convert", "ok"}, {"find", "ok"}, {"text", no_text}},
       [](auto&, auto& r) {
         return "[helpers] velk-recognize cannot be run: " + (r / "velk-recognize").string() + " belongs to user 65534";
       }},
      {"velk-mdfind its group may change",
       [](auto&, auto& r) { fs::permissions(r / "velk-mdfind", fs::perms(0775)); },
       {{"pdf", "ok"}, {"picture", "ok"}, {"convert", "ok"}, {"find", no_search}, {"text", "ok"}},
       [](auto&, auto& r) {
         return "[helpers] velk-mdfind cannot be run: " + (r / "velk-mdfind").string() + " can be written by its group";
       }},
      {"resources anyone may change",
       [](auto&, auto& r) { fs::permissions(r, fs::perms(0777)); },
       {{"pdf", no_pdf}, {"picture", no_picture}, {"convert", no_convert}, {"find", no_search}, {"text", no_text}},
       [](auto&, auto& r) { return "[helpers] velk-mac cannot be run: " + r.string() + " can be written by anyone"; }},
      {"a folder above the bundle that another user owns",
       [](auto& above, auto&) { ASSERT_EQ(::lchown(above.c_str(), 65534, 65534), 0); },
       {{"pdf", no_pdf}, {"picture", no_picture}, {"convert", no_convert}, {"find", no_search}, {"text", no_text}},
       [](auto& above, auto&) {
         return "[modules] libvelk_pdf.so could not be loaded: " + above.string() + " belongs to user 65534";
       }},
      {"a sticky folder above the bundle that anyone may add to",
       [](auto& above, auto&) { fs::permissions(above, fs::perms(01777)); }, kAllDone,
       [](auto&, auto&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = scratch();
    const fs::path above = root / "above";
    const fs::path resources = lay_out(above / "Velk", Shape::bundle);
    c.change(above, resources);
    const Ran ran = run_alone(above / "Velk" / "velk", "DISABLED_TellsWhatTheCommandsAnswer");
    EXPECT_EQ(outcomes_in(ran.said), c.outcomes) << ran.said;
    const std::string logged = c.logged(above, resources);
    if (logged.empty()) {
      EXPECT_EQ(ran.said.find("[modules]"), std::string::npos) << ran.said;
      EXPECT_EQ(ran.said.find("[helpers]"), std::string::npos) << ran.said;
    } else {
      EXPECT_NE(ran.said.find(logged + "\n"), std::string::npos) << logged << "\n" << ran.said;
    }
  }
}

// In a bundle the files come from its resources alone: what lies beside the
// program there (a copy of the bundle in Downloads, a file someone dropped
// beside it) is never opened.
TEST(Modules, InABundleOnlyItsResourcesCount) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle, const fs::path& resources)> change;
    Outcomes outcomes;
  } cases[] = {
      {"another build's module and a program beside it",
       [](auto& bundle, auto&) {
         fs::copy_file(VELK_PLANTED_STAMPED, bundle / "libvelk_pdf.so");
         fs::copy_file("/bin/false", bundle / "velk-mac");
       },
       kAllDone},
      {"its own module beside it, none in its resources",
       [](auto& bundle, auto& resources) { fs::rename(resources / "libvelk_pdf.so", bundle / "libvelk_pdf.so"); },
       {{"pdf", "Reading PDFs is not available."},
        {"picture", "ok"},
        {"convert", "ok"},
        {"find", "ok"},
        {"text", "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = scratch();
    const fs::path bundle = root / "Velk";
    c.change(bundle, lay_out(bundle, Shape::bundle));
    const fs::path mark = root / "planted module loaded";
    const Ran ran =
        run_alone(bundle / "velk", "DISABLED_TellsWhatTheCommandsAnswer", {"VELK_TEST_PLANTED_MARK=" + mark.string()});
    EXPECT_EQ(outcomes_in(ran.said), c.outcomes) << ran.said;
    EXPECT_FALSE(fs::exists(mark));
  }
}

// A library beside the program in a build tree (a copy of one, a download
// beside a copy of the program) that was made by another build, or by none,
// is found out from its file before any of its code runs, its constructors
// included: its commands say it is not available, and the log says why.
TEST(Modules, AModuleOfAnotherBuildIsNotUsed) {
  for (const auto& c : planted::kModules) {
    SCOPED_TRACE(c.why);
    const auto root = scratch();
    const fs::path files = lay_out(root / "build", Shape::build_tree);
    // The recogniser too, which the program starts, is checked for its build
    // before it runs.
    std::vector<std::string> replaced(std::begin(kModules), std::end(kModules));
    replaced.push_back("velk-recognize");
    for (const auto& file : replaced) {
      fs::remove(files / file);
      fs::copy_file(c.file, files / file);
    }
    const fs::path mark = root / "planted module loaded";
    const Ran ran = run_alone(root / "build" / "velk", "DISABLED_WithoutTheModulesTheCommandsSaySo",
                              {"VELK_TEST_PLANTED_MARK=" + mark.string()});
    expect_passed(ran);
    EXPECT_FALSE(fs::exists(mark)) << "a planted module's constructor ran";
    for (const char* module : kModules) {
      const std::string logged = "[modules] " + std::string(module) + " is not used: " + c.why + "\n";
      EXPECT_NE(ran.said.find(logged), std::string::npos) << logged << ran.said;
    }
    const std::string logged = "[helpers] velk-recognize cannot be run: " + std::string(c.why) + "\n";
    EXPECT_NE(ran.said.find(logged), std::string::npos) << logged << ran.said;
  }
}

// `velk` and everything it opens or runs name the build that made them in
// their files, where they are read before any of their code runs.
TEST(Modules, TheProgramAndItsFilesNameTheirBuild) {
  const fs::path built = fs::path(VELK_BINARY).parent_path();
  std::vector<std::string> names = {"velk"};
  for (const auto name : platform::kBundleResourceFiles) names.emplace_back(name);
  for (const auto& name : names) {
    velk::Fd fd(::open((built / name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok()) << name;
    EXPECT_EQ(platform::file_build(fd.get()).value_or("none"), VELK_BUILD_IDENTITY) << name;
  }
}

// An update unpacked under a group's umask (002, where each user has a
// private group) from an archive that lists no folders: the updated program
// opens its modules, which it would refuse from folders its group may write to.
TEST(Modules, AnUpdateUnderAGroupsUmaskOpensItsModules) {
  const auto root = scratch();
  const fs::path bundle = root / "Velk";
  lay_out(bundle, Shape::bundle);
  const fs::path built = fs::path(VELK_BINARY).parent_path();
  std::vector<archive_support::Entry> entries = {{"Velk/velk", 'f', read_all(built / "velk"), 0755},
                                                 {"Velk/velk-bundle", 'f', "Velk\n"}};
  for (const auto name : platform::kBundleResourceFiles) {
    const bool program = std::find(std::begin(platform::kBundlePrograms), std::end(platform::kBundlePrograms), name) !=
                         std::end(platform::kBundlePrograms);
    entries.push_back({"Velk/resources/" + std::string(name), 'f', read_all(built / name), program ? 0755u : 0644u});
  }
  const mode_t before = ::umask(002);
  auto installed = updater::install(archive_support::make_archive(entries), bundle, "velk", updater::Feed{});
  ::umask(before);
  ASSERT_TRUE(installed.ok()) << installed.error();
  // This program in velk's place, to run the commands as velk would.
  fs::remove(bundle / "velk");
  place_self(bundle / "velk");
  expect_passed(run_alone(bundle / "velk", "DISABLED_TheModulesInResourcesAreOpened"));
}

// Run in a copy of this program that cannot tell where it runs from.
TEST(Alone, DISABLED_WithoutItsOwnPathNothingLoadsOrRuns) {
  platform::stand_in::set_running_executable(std::nullopt);
  std::string why;
  EXPECT_EQ(tk::open_display_backend([](std::string_view) { return std::optional<tk::Page>(); }, why), nullptr);
  EXPECT_EQ(why, "the display module could not be loaded: the program's own path is unknown");
  tell_outcomes();
}

// Without its own path the program loads no module and runs no helper
// program: none is looked for by its bare name, which the library search
// path (or a PATH) would answer.
TEST(Modules, WithoutItsOwnPathNothingLoadsOrRuns) {
  const auto root = scratch();
  lay_out(root / "build", Shape::build_tree);
  const fs::path planted = root / "planted";
  fs::create_directory(planted);
  for (const char* name : {"libvelk_gtk.so", "libvelk_pdf.so"}) fs::copy_file(VELK_PLANTED_STAMPED, planted / name);
  const fs::path mark = root / "planted module loaded";
  const std::vector<std::string> env = {"VELK_TEST_PLANTED_MARK=" + mark.string(),
                                        "LD_LIBRARY_PATH=" + planted.string(), "DISPLAY=:99"};
  const Ran ran = run_alone(root / "build" / "velk", "DISABLED_WithoutItsOwnPathNothingLoadsOrRuns", env);
  expect_passed(ran);
  const Outcomes none = {{"pdf", "Reading PDFs is not available."},
                         {"picture", "grid.png could not be read as a picture."},
                         {"convert", "could not start /usr/bin/sips: No such file or directory (os error 2)"},
                         {"find", "Spotlight did not answer."},
                         {"text", "Text recognition is not available."}};
  EXPECT_EQ(outcomes_in(ran.said), none) << ran.said;
  EXPECT_FALSE(fs::exists(mark));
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
