#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "env_support.h"
#include "platform/linux/stand_in/opener.h"
#include "platform/linux/stand_in/screens.h"
#include "platform/opener.h"
#include "platform/screens.h"
#include "toolkit/headless/headless.h"
#include "toolkit/ops/autostart.h"
#include "toolkit/ops/listeners.h"
#include "toolkit/ops/ops.h"

namespace fs = std::filesystem;
using tk::Json;

namespace {

constexpr const char* kPage = "http://localhost:24752/";

// The access rules grant these names and the last tests walk through them. An operation missing
// here gets no grant, so a call to it is refused before it runs, and the sweeps pass it by.
const std::vector<std::string> kOperations{"plugin:app|bundle_type",
                                           "plugin:app|identifier",
                                           "plugin:app|name",
                                           "plugin:app|register_listener",
                                           "plugin:app|remove_listener",
                                           "plugin:app|supports_multiple_windows",
                                           "plugin:app|toolkit_version",
                                           "plugin:app|version",
                                           "plugin:autostart|disable",
                                           "plugin:autostart|enable",
                                           "plugin:autostart|is_enabled",
                                           "plugin:event|emit",
                                           "plugin:event|emit_to",
                                           "plugin:event|listen",
                                           "plugin:event|unlisten",
                                           "plugin:fs|exists",
                                           "plugin:fs|mkdir",
                                           "plugin:fs|read_text_file",
                                           "plugin:fs|rename",
                                           "plugin:fs|write_text_file",
                                           "plugin:opener|open_url",
                                           "plugin:opener|reveal_item_in_dir",
                                           "plugin:path|basename",
                                           "plugin:path|dirname",
                                           "plugin:path|extname",
                                           "plugin:path|is_absolute",
                                           "plugin:path|join",
                                           "plugin:path|normalize",
                                           "plugin:path|resolve",
                                           "plugin:path|resolve_directory",
                                           "plugin:webview|get_all_webviews",
                                           "plugin:webview|internal_toggle_devtools",
                                           "plugin:webview|webview_position",
                                           "plugin:webview|webview_size",
                                           "plugin:window|activity_name",
                                           "plugin:window|available_monitors",
                                           "plugin:window|current_monitor",
                                           "plugin:window|cursor_position",
                                           "plugin:window|get_all_windows",
                                           "plugin:window|inner_position",
                                           "plugin:window|inner_size",
                                           "plugin:window|internal_toggle_maximize",
                                           "plugin:window|is_always_on_top",
                                           "plugin:window|is_closable",
                                           "plugin:window|is_decorated",
                                           "plugin:window|is_enabled",
                                           "plugin:window|is_focused",
                                           "plugin:window|is_fullscreen",
                                           "plugin:window|is_maximizable",
                                           "plugin:window|is_maximized",
                                           "plugin:window|is_minimizable",
                                           "plugin:window|is_minimized",
                                           "plugin:window|is_resizable",
                                           "plugin:window|is_visible",
                                           "plugin:window|monitor_from_point",
                                           "plugin:window|outer_position",
                                           "plugin:window|outer_size",
                                           "plugin:window|primary_monitor",
                                           "plugin:window|scale_factor",
                                           "plugin:window|scene_identifier",
                                           "plugin:window|set_position",
                                           "plugin:window|start_dragging",
                                           "plugin:window|theme",
                                           "plugin:window|title"};

// These are granted as well, so a call to one passes the access check and reaches the answer that
// it is not implemented.
const std::vector<std::string> kNotBuilt{"plugin:image|new", "plugin:menu|new", "plugin:tray|new",
                                         "plugin:resources|close", "plugin:global-shortcut|register"};

// The grants the pages get: every name for the main page in every window,
// the opener's second pair of grants carrying the System Settings scope.
std::shared_ptr<tk::AccessRules> rules(bool settings_scope = true) {
  auto r = std::make_shared<tk::AccessRules>();
  // The last field is the number of a command scope, and nullopt means the grant brings none.
  // Calls made as kPage, an http address, count as remote and match this grant.
  const tk::Grant remote{tk::Grant::Origin::Remote, "*", std::nullopt};
  for (const auto* names : {&kOperations, &kNotBuilt})
    for (const auto& name : *names) r->allowed[name] = {remote};
  if (settings_scope) {
    // This second grant stands beside the plain one. Its 1 is the key into command_scopes on the
    // next line, and that entry is what admits the System Settings scheme, which the opener's
    // facility scope does not list.
    r->allowed["plugin:opener|open_url"].push_back({tk::Grant::Origin::Remote, "*", 1});
    r->command_scopes[1] = {Json{{"comment", "Privacy panes"}, {"url", "x-apple.systempreferences:*"}}};
  }
  // The first pattern admits the app data folder itself and the second what lies below it. A
  // sibling whose name merely begins the same way, such as app.velk.test-evil, matches neither.
  r->facility_scopes["fs"] = {Json{{"path", "$APPDATA"}}, Json{{"path", "$APPDATA/**"}}};
  r->facility_scopes["opener"] = {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
                                  Json{{"url", "https://*"}}};
  return r;
}

// HOME in a fresh folder for one test, XDG_CONFIG_HOME unset.
class TempHome {
 public:
  // Only variables that are set get saved, so one that was absent has no entry to restore.
  TempHome() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/velk-ops-XXXXXX";
    // Resolving links here keeps the expected paths in the tests equal to resolved ones, even
    // where /tmp is itself a link.
    path_ = fs::canonical(::mkdtemp(dir)).string();
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // XDG_CONFIG_HOME is dropped first because a test may have set it, and the loop brings it back
  // only if it had a value before.
  ~TempHome() {
    ::unsetenv("XDG_CONFIG_HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A file that cannot be opened also gives an empty string, so an empty result does not show that
// the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

mode_t mode_of(const std::string& path) {
  // Zeroed, so if stat fails the mode reads as 0 and does not match an expected mode.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
  // file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// SetUp builds the app with the full rules. A test that needs other rules calls make again, which
// replaces the app and both windows but keeps the same home folder.
class OpTest : public ::testing::Test {
 protected:
  void SetUp() override { make(rules()); }

  void make(std::shared_ptr<const tk::AccessRules> r) {
    // The old app is destroyed before its successor is built, so the two do not overlap.
    app_.reset();
    auto backend = std::make_unique<tk::HeadlessBackend>();
    // The pointer is taken before ownership moves into the app. It is valid only while that app
    // lives, so it has to be set anew on each call of make.
    backend_ = backend.get();
    app_ = std::make_unique<tk::App>(tk::AppContext{"app.velk.test", "Velk Test", "2.3.4", {}, std::move(r)},
                                     std::move(backend));
    tk::register_operations(*app_);
    // No size or flags are given, so this window shows the defaults of WindowConfig. The tests
    // read its size as 1600 by 1200 pixels at scale 2.
    tk::WindowConfig main{.label = "main", .title = "Velk", .url = kPage};
    // Its flags are turned off and its size is its own, so an operation that answers for the wrong
    // window gives a visibly different value.
    tk::WindowConfig pet{.label = "pet",
                         .title = "Pet",
                         .url = "velk://localhost/pet.html",
                         .width = 120,
                         .height = 90,
                         .visible = false,
                         .decorations = false,
                         .resizable = false};
    // The creation order matters, as the tests expect main before pet in window lists and in sent
    // events. When a test calls make itself, a failed assertion here leaves make but not the test.
    ASSERT_TRUE(app_->create_window(main).ok());
    ASSERT_TRUE(app_->create_window(pet).ok());
    // The last part must equal the identifier given to the app above. The folder is created here
    // because writing a file does not create missing parents.
    data_ = home_.path() + "/.local/share/app.velk.test";
    fs::create_directories(data_);
  }

  // Calls as the main page in `label` and waits for the one answer (a second
  // one would throw out of the promise).
  tk::Answer call(const std::string& name, Json payload = Json::object(), const std::string& label = "main") {
    // The callback shares ownership of the promise, so an answer that comes after the wait has
    // timed out still finds it alive.
    auto answer = std::make_shared<std::promise<tk::Answer>>();
    auto future = answer->get_future();
    // The page address is kPage whatever the label. A call made as "pet" therefore differs from
    // one made as "main" only in its window, and both match the remote grants.
    app_->invoke(tk::Invoke{name, std::move(payload), std::nullopt, label, kPage},
                 [answer](tk::Answer a) { answer->set_value(std::move(a)); });
    // A lost answer becomes a test failure after ten seconds instead of a hang, and the caller
    // still gets an error value to go on with.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      return velk::Err{"no answer"};
    }
    return future.get();
  }
  // Returns the answer's JSON. If the call failed, the failure is recorded and a marker string is
  // returned, so a comparison by the caller fails too while the test carries on. The payload is
  // copied into the call because the message needs it afterwards.
  Json ok(const std::string& name, Json payload = Json::object(), const std::string& label = "main") {
    auto a = call(name, payload, label);
    EXPECT_TRUE(a.ok()) << name << " " << payload.dump() << ": " << (a.ok() ? "" : a.error());
    return a.ok() ? a.value().json : Json("<failed>");
  }
  // The mirror of ok: returns the error text, or a marker if the call succeeded. The streamed
  // message is evaluated only when the expectation fails, which is just when there is a value to
  // print.
  std::string error(const std::string& name, Json payload = Json::object(), const std::string& label = "main") {
    auto a = call(name, payload, label);
    EXPECT_FALSE(a.ok()) << name << " " << payload.dump() << " answered " << a.value().json.dump();
    return a.ok() ? "<succeeded>" : a.error();
  }

  // Declared first and so destroyed last: HOME is already replaced when the app is built, and the
  // folder is removed after the app is gone.
  TempHome home_;
  std::string data_;
  tk::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<tk::App> app_;
};

// These add nothing to the fixture but a suite name for each facility, so a filter such as OpFs.*
// runs one group.
class OpFs : public OpTest {};
class OpOpener : public OpTest {};
class OpPath : public OpTest {};
class OpWindow : public OpTest {};
class OpEvent : public OpTest {};
class OpApp : public OpTest {};
class OpAutostart : public OpTest {};
class OpCall : public OpTest {};

}  // namespace

TEST_F(OpFs, OnlyTheAppDataFolderAndWhatLiesBelowItAreInScope) {
  const std::string outside = home_.path() + "/outside";
  fs::create_directories(outside);
  put(outside + "/secret", "keep");
  fs::create_directories(data_ + "/sub");
  fs::create_directories(data_ + "-evil");
  // This link leaves the scope while "in" below stays inside it, so links cannot simply be refused
  // or accepted as a class. They have to be judged by where they lead.
  fs::create_directory_symlink(outside, data_ + "/out");
  fs::create_directory_symlink(data_ + "/sub", data_ + "/in");
  // The target is absent, but a write that followed the link would create it outside the scope.
  // The check has to look at where the link points even when nothing is there.
  fs::create_symlink(outside + "/planted", data_ + "/dangling");
  // The target is relative to the folder holding the link. From sub it climbs to the app data
  // folder, then to share, then to .local, so sub/up/escape lies outside.
  fs::create_symlink("../../..", data_ + "/sub/up");
  // A link to itself has no final target, and the path is refused.
  fs::create_symlink("loop", data_ + "/loop");

  // The last path holds a NUL, hence its explicit length of 19: "/x" is 2, the NUL 1, three "/.."
  // are 9 and "/escape" is 7. Without the length the string would end at "/x", which is inside the
  // scope. Relative paths are refused even when they would name the app data folder from the home
  // folder.
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {data_, true},
      {data_ + "/", true},
      {data_ + "/./sub//", true},
      {data_ + "/sub/../new.txt", true},
      {data_ + "/in/new.txt", true},  // a link that stays inside
      {data_ + "/..", false},
      {data_ + "/sub/../../escape", false},
      {data_ + "/missing/../../escape", false},
      {data_ + "-evil", false},
      {data_ + "-evil/x", false},
      {data_ + "/out/secret", false},
      {data_ + "/out/planted", false},
      {data_ + "/dangling", false},  // the link's target does not exist yet
      {data_ + "/sub/up/escape", false},
      {data_ + "/loop", false},
      {".local/share/app.velk.test/x", false},
      {"./x", false},
      {"", false},
      {"/", false},
      {home_.path(), false},
      {data_ + std::string("/x\0/../../../escape", 19), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.allowed) {
      // Some of these files do not exist, so true and false are both fine. What counts is that an
      // answer came instead of a refusal.
      EXPECT_TRUE(ok("plugin:fs|exists", {{"path", c.path}}).is_boolean());
    } else {
      EXPECT_EQ(error("plugin:fs|exists", {{"path", c.path}}), "forbidden path: " + c.path);
      // A write is tried as well, since it is the call that would leave traces outside. The error
      // repeats the path exactly as sent, not its resolved form.
      EXPECT_EQ(error("plugin:fs|write_text_file", {{"path", c.path}, {"data", "x"}}), "forbidden path: " + c.path);
    }
  }
  // The error text alone would not show a write that took place before the refusal, so the places
  // the paths lead to are checked too.
  EXPECT_EQ(slurp(outside + "/secret"), "keep");
  EXPECT_FALSE(fs::exists(outside + "/planted"));
  EXPECT_FALSE(fs::exists(home_.path() + "/escape"));
  EXPECT_FALSE(fs::exists(home_.path() + "/.local/share/escape"));
  EXPECT_FALSE(fs::exists(home_.path() + "/Library/escape"));
}

TEST_F(OpFs, AHomeBehindALinkStillReachesTheAppData) {
  // The link lies beside the temporary home, not in it, so the fixture's cleanup does not reach it
  // and the test removes it at its end.
  const std::string link = home_.path() + "-link";
  fs::create_directory_symlink(home_.path(), link);
  ::setenv("HOME", link.c_str(), 1);
  // Spelled through the link, this names the same real folder as data_. Path and scope have to be
  // compared in the same form, or a home behind a link would lose its own app data.
  const std::string data = link + "/.local/share/app.velk.test";
  EXPECT_EQ(ok("plugin:fs|exists", {{"path", data}}), Json(true));
  EXPECT_EQ(ok("plugin:fs|exists", {{"path", data + "/x"}}), Json(false));
  // The link widens nothing: this path is in the home folder but outside the app data folder.
  EXPECT_EQ(error("plugin:fs|exists", {{"path", link + "/x"}}), "forbidden path: " + link + "/x");
  fs::remove(link);
}

TEST_F(OpFs, WholeWritesReplaceTheFileKeepItsModeAndLeaveNoTemporaryFile) {
  const std::string file = data_ + "/notes.txt";
  EXPECT_EQ(ok("plugin:fs|write_text_file", {{"path", file}, {"data", "first ✓"}}), Json());
  EXPECT_EQ(ok("plugin:fs|read_text_file", {{"path", file}}), Json("first ✓"));
  // A new file is readable and writable by its owner only.
  EXPECT_EQ(mode_of(file), 0600u);

  ::chmod(file.c_str(), 0640);
  // A whole write replaces the content but has to carry over the mode set by hand. If it fell back
  // to the mode of a new file, 0640 would turn into 0600.
  ok("plugin:fs|write_text_file", {{"path", file}, {"data", "second"}});
  EXPECT_EQ(slurp(file), "second");
  EXPECT_EQ(mode_of(file), 0640u);

  ok("plugin:fs|write_text_file", {{"path", file}, {"data", "+more"}, {"append", true}});
  EXPECT_EQ(ok("plugin:fs|read_text_file", {{"path", file}}), Json("second+more"));

  // A temporary file left beside the target by any of the three writes would show up as a second
  // name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});

  // The path is in scope, so the error comes from the file system. Missing parent folders are
  // reported, not created.
  EXPECT_EQ(error("plugin:fs|write_text_file", {{"path", data_ + "/no/such/file"}, {"data", "x"}}),
            "could not write " + data_ + "/no/such/file: No such file or directory");
}

TEST_F(OpFs, ReadsReplaceInvalidBytesAndNeverWaitOnAFifo) {
  // The literal is split because a hex escape takes as many hex digits as follow, and "\xffb"
  // would be read as one escape.
  put(data_ + "/raw",
      "a\xff"
      "b");
  // The lone FF byte comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD,
  // since a JSON answer can carry only valid text.
  EXPECT_EQ(ok("plugin:fs|read_text_file", {{"path", data_ + "/raw"}}), Json("a\xEF\xBF\xBD"
                                                                             "b"));
  // Opening a FIFO for reading normally blocks until a writer opens it, and there is none here. A
  // read that waited would run into the ten-second limit in call.
  ASSERT_EQ(::mkfifo((data_ + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(error("plugin:fs|read_text_file", {{"path", data_ + "/pipe"}}),
            "could not read " + data_ + "/pipe: not a regular file");
  EXPECT_EQ(error("plugin:fs|read_text_file", {{"path", data_}}), "could not read " + data_ + ": Is a directory");
  EXPECT_EQ(error("plugin:fs|read_text_file", {{"path", data_ + "/none"}}),
            "could not read " + data_ + "/none: No such file or directory");
}

TEST_F(OpFs, MkdirMakesPrivateFoldersAndRecursiveOnlyWhenAsked) {
  const std::string deep = data_ + "/a/b";
  EXPECT_EQ(error("plugin:fs|mkdir", {{"path", deep}}),
            "could not create the folder " + deep + ": No such file or directory");
  // The second, identical call also succeeds: with recursive set an existing folder is no error,
  // while the plain call after it reports that the folder exists.
  EXPECT_EQ(ok("plugin:fs|mkdir", {{"path", deep}, {"recursive", true}}), Json());
  EXPECT_EQ(ok("plugin:fs|mkdir", {{"path", deep}, {"recursive", true}}), Json());
  EXPECT_EQ(error("plugin:fs|mkdir", {{"path", deep}}), "could not create the folder " + deep + ": File exists");
  // The parent made along the way is as private as the folder that was asked for.
  EXPECT_EQ(mode_of(data_ + "/a"), 0700u);
  EXPECT_EQ(ok("plugin:fs|exists", {{"path", deep}}), Json(true));
}

TEST_F(OpFs, RenameStaysInsideTheScopeOnBothEnds) {
  const std::string outside = home_.path() + "/outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, data_ + "/out");
  put(data_ + "/a.txt", "a");
  put(outside + "/o.txt", "o");

  EXPECT_EQ(ok("plugin:fs|rename", {{"oldPath", data_ + "/a.txt"}, {"newPath", data_ + "/b.txt"}}), Json());
  EXPECT_EQ(slurp(data_ + "/b.txt"), "a");

  // Three ways out of the scope: a plain outside path, a link inside that leads out, and a step up
  // with "..". Each error names the destination, as the source is allowed.
  for (const std::string& to : {outside + "/b.txt", data_ + "/out/b.txt", data_ + "/../b.txt"}) {
    EXPECT_EQ(error("plugin:fs|rename", {{"oldPath", data_ + "/b.txt"}, {"newPath", to}}), "forbidden path: " + to);
  }
  // Here the source is the end out of scope, so the error names it and not the destination.
  EXPECT_EQ(error("plugin:fs|rename", {{"oldPath", outside + "/o.txt"}, {"newPath", data_ + "/o.txt"}}),
            "forbidden path: " + outside + "/o.txt");
  // A refused rename must leave both files where they were.
  EXPECT_TRUE(fs::exists(data_ + "/b.txt"));
  EXPECT_TRUE(fs::exists(outside + "/o.txt"));
  EXPECT_FALSE(fs::exists(outside + "/b.txt"));
}

// The address may be admitted by the facility scope or by the scope of a command grant. The text
// is taken as it stands: a leading space is not trimmed, so that address matches no pattern.
TEST_F(OpOpener, AddressesFollowTheFacilityAndCommandScopes) {
  const struct {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://velk.app/help", true},
      {"http://localhost:3000/", true},
      {"mailto:help@velk.app", true},
      {"tel:+15555550100", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://velk.app/", false},
      {" https://velk.app/", false},
      {"", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.opens) {
      EXPECT_EQ(ok("plugin:opener|open_url", {{"url", c.url}}), Json()) << c.url;
      expected.push_back(c.url);
    } else {
      EXPECT_EQ(error("plugin:opener|open_url", {{"url", c.url}}), std::string("Not allowed to open url ") + c.url);
    }
  }
  // The whole list is compared in order, so a refused address that still reached the opener would
  // show up here.
  EXPECT_EQ(platform::stand_in::opened_urls(), expected);

  // Without the grants that carry the command scope, System Settings is out.
  make(rules(/*settings_scope=*/false));
  // The record of opened addresses lives outside the app, so building a new app does not empty it.
  platform::stand_in::clear_opener();
  const std::string settings = "x-apple.systempreferences:com.apple.preference.security";
  EXPECT_EQ(error("plugin:opener|open_url", {{"url", settings}}), "Not allowed to open url " + settings);
  // Ordinary web addresses still open through the facility scope, which shows that only the
  // command scope was lost.
  EXPECT_EQ(ok("plugin:opener|open_url", {{"url", "https://velk.app/"}}), Json());
  EXPECT_EQ(platform::stand_in::opened_urls(), std::vector<std::string>{"https://velk.app/"});
}

TEST_F(OpOpener, RevealsOnlyAbsolutePathsThatExist) {
  put(data_ + "/report.txt", "r");
  // The "/./" is cleaned away before the path is handed on, as the recorded item at the end of the
  // test shows.
  EXPECT_EQ(ok("plugin:opener|reveal_item_in_dir", {{"path", data_ + "/./report.txt"}}), Json());
  // An accepted path starts with a slash, so it cannot start with a dash and pass for a
  // command-line option.
  EXPECT_EQ(error("plugin:opener|reveal_item_in_dir", {{"path", "-a/report.txt"}}),
            "could not reveal -a/report.txt: not an absolute path");
  EXPECT_EQ(error("plugin:opener|reveal_item_in_dir", {{"path", data_ + "/none"}}),
            "could not reveal " + data_ + "/none: No such file or directory");
  EXPECT_EQ(platform::stand_in::revealed_items(), std::vector<std::string>{data_ + "/report.txt"});
}

TEST_F(OpPath, TextOperations) {
  // resolve falls back on the working directory when none of its parts is absolute, so the
  // expected values are built from it.
  const std::string cwd = fs::current_path().string();
  // basename does not strip an extension that makes up the whole name, and a single leading dot
  // starts no extension, so .profile has none. join puts its parts together as /a/b/../c/./d,
  // skipping the empty one, and cleans that to /a/c/d. resolve starts afresh at each absolute
  // part, so /x and y are dropped and /z/w remains. normalize keeps a trailing slash, resolve does
  // not. Going up from the root stays at the root, while a relative path keeps the ".." it cannot
  // cancel.
  const struct {
    const char* op;
    Json args;
    Json expected;
  } cases[] = {
      {"basename", {{"path", "/a/b/report.txt"}}, "report.txt"},
      {"basename", {{"path", "/a/b/report.txt"}, {"ext", ".txt"}}, "report"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"basename", {{"path", ".txt"}, {"ext", ".txt"}}, ".txt"},
      {"basename", {{"path", "/"}}, ""},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "a"}}, "."},
      {"dirname", {{"path", "/"}}, "/"},
      {"extname", {{"path", "/a/b.tar.gz"}}, ".gz"},
      {"extname", {{"path", "/a/.profile"}}, ""},
      {"extname", {{"path", "/a/b."}}, "."},
      {"extname", {{"path", "/a.d/b"}}, ""},
      {"extname", {{"path", ".."}}, ""},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"is_absolute", {{"path", ""}}, false},
      {"join", {{"paths", {"/a", "b/", "../c", "", "./d"}}}, "/a/c/d"},
      {"join", {{"paths", Json::array()}}, "."},
      {"join", {{"paths", {"a", "../../b"}}}, "../b"},
      {"normalize", {{"path", "/a//b/./c/../d/"}}, "/a/b/d/"},
      {"normalize", {{"path", "/../x"}}, "/x"},
      {"normalize", {{"path", "a/../.."}}, ".."},
      {"normalize", {{"path", ""}}, "."},
      {"resolve", {{"paths", {"/x", "y", "/z", "w/"}}}, "/z/w"},
      {"resolve", {{"paths", {"a", "../b"}}}, cwd + "/b"},
      {"resolve", {{"paths", Json::array()}}, cwd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(std::string("plugin:path|") + c.op, c.args), c.expected) << c.op << " " << c.args.dump();
  }
}

TEST_F(OpPath, FoldersByNameFollowTheLayoutUnderHome) {
  const std::string& home = home_.path();
  // Data, config and local data share one folder, while cache and log have their own. The user's
  // folders have fixed names under home, whatever the desktop's settings say, and the temporary
  // folder does not depend on home.
  const struct {
    const char* name;
    std::string folder;
  } cases[] = {
      {"AppData", data_},
      {"AppConfig", data_},
      {"AppLocalData", data_},
      {"AppCache", home + "/.cache/app.velk.test"},
      {"AppLog", home + "/.local/state/app.velk.test"},
      {"Home", home},
      {"Desktop", home + "/Desktop"},
      {"Document", home + "/Documents"},
      {"Download", home + "/Downloads"},
      {"Picture", home + "/Pictures"},
      {"Audio", home + "/Music"},
      {"Video", home + "/Movies"},
      {"Temp", fs::temp_directory_path().string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", c.name}}), Json(c.folder)) << c.name;
  }
  // The extra path is joined and cleaned as text, so today/.. cancels out although no such folder
  // exists.
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", "AppLog"}, {"path", "today/../run.log"}}),
            Json(home + "/.local/state/app.velk.test/run.log"));
  // Names are matched with their case, so "appdata" is unknown although "AppData" is listed.
  EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "appdata"}}),
            "invalid args `directory` for command `plugin:path|resolve_directory`: unknown directory `appdata`");
  // An empty or relative HOME counts as no home at all. Folders built from it would otherwise
  // depend on the working directory.
  for (const char* bad : {"", "relative/home"}) {
    testing_support::ScopedHome scoped{std::string(bad)};
    EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "Home"}}), "could not find the home folder") << bad;
  }
}

TEST_F(OpWindow, ReadsTheNamedWindowOrTheCaller) {
  // An empty argument object asks about the calling window, and a label picks another. Sizes are
  // in physical pixels: the pet window's 120 by 90 at scale 2 reads as 240 by 180. That window was
  // made without resizing, and so it is not maximizable either.
  const struct {
    const char* op;
    Json args;
    Json expected;
  } cases[] = {
      {"title", Json::object(), "Velk"},
      {"title", {{"label", "pet"}}, "Pet"},
      {"is_visible", Json::object(), true},
      {"is_visible", {{"label", "pet"}}, false},
      {"is_focused", Json::object(), true},
      {"is_decorated", {{"label", "pet"}}, false},
      {"is_resizable", {{"label", "pet"}}, false},
      {"is_maximizable", {{"label", "pet"}}, false},
      {"is_maximizable", Json::object(), true},
      {"is_minimized", Json::object(), false},
      {"is_fullscreen", Json::object(), false},
      {"is_always_on_top", Json::object(), false},
      {"is_closable", Json::object(), true},
      {"is_enabled", Json::object(), true},
      {"scale_factor", Json::object(), 2.0},
      {"inner_size", Json::object(), {{"width", 1600}, {"height", 1200}}},
      {"outer_size", {{"label", "pet"}}, {{"width", 240}, {"height", 180}}},
      {"inner_position", Json::object(), {{"x", 0}, {"y", 0}}},
      {"theme", Json::object(), "light"},
      {"activity_name", Json::object(), nullptr},
      {"scene_identifier", Json::object(), nullptr},
      {"start_dragging", Json::object(), nullptr},
      {"get_all_windows", Json::object(), {"main", "pet"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(std::string("plugin:window|") + c.op, c.args), c.expected) << c.op << " " << c.args.dump();
  }
  // The pet page asks about itself.
  EXPECT_EQ(ok("plugin:window|title", Json::object(), "pet"), Json("Pet"));
  EXPECT_EQ(error("plugin:window|is_visible", {{"label", "ghost"}}), "window not found: ghost");
  // The webview operations look up the window by label too, so they give the same error.
  EXPECT_EQ(error("plugin:webview|webview_size", {{"label", "ghost"}}), "window not found: ghost");
}

TEST_F(OpWindow, SetPositionTakesPhysicalPixelsThroughTheBackend) {
  // The page sends physical pixels, and the app keeps positions divided by the scale: at scale 2,
  // 300 becomes 150 and 151 becomes 75.5. The half has to be kept, or reading the position back
  // would not give 151.
  EXPECT_EQ(ok("plugin:window|set_position", {{"position", {{"x", 300}, {"y", 151}}}}, "pet"), Json());
  auto pet = app_->window("pet");
  EXPECT_EQ(pet->x, 150);
  EXPECT_EQ(pet->y, 75.5);
  EXPECT_EQ(ok("plugin:window|outer_position", Json::object(), "pet"), (Json{{"x", 300}, {"y", 151}}));
  EXPECT_EQ(ok("plugin:webview|webview_position", Json::object(), "pet"), (Json{{"x", 300}, {"y", 151}}));

  // The injected failure must come back to the page word for word.
  backend_->fail_next("set_position", "the window server said no");
  EXPECT_EQ(error("plugin:window|set_position", {{"position", {{"x", 0}, {"y", 0}}}}, "pet"),
            "the window server said no");
  // The stored position is still the earlier one: a move the backend refused must not be recorded.
  EXPECT_EQ(app_->window("pet")->x, 150);

  // One operation both maximizes and restores, so the state is read after each call.
  EXPECT_EQ(ok("plugin:window|internal_toggle_maximize"), Json());
  EXPECT_EQ(ok("plugin:window|is_maximized"), Json(true));
  ok("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(ok("plugin:window|is_maximized"), Json(false));
}

TEST_F(OpWindow, MonitorsAndThePointerComeFromTheScreensAtTheirOwnScale) {
  // The numbers are the name, the full area, the work area and the scale, the areas in unscaled
  // units. The expected JSON multiplies by the scale of 2: 1512 by 982 becomes 3024 by 1964, and
  // the work area's top of 37 becomes 74.
  const platform::Screen built_in{"Built-in Display", 0, 0, 1512, 982, 0, 37, 1512, 945, 2};
  const platform::Screen external{"Studio", 1512, 0, 1920, 1080, 1512, 25, 1920, 1055, 1};
  const Json built_in_json = Json::parse(R"({"name":"Built-in Display","size":{"width":3024,"height":1964},
      "position":{"x":0,"y":0},"workArea":{"position":{"x":0,"y":74},"size":{"width":3024,"height":1890}},
      "scaleFactor":2.0})");
  EXPECT_EQ(ok("plugin:window|available_monitors"), Json::array({built_in_json}));

  platform::stand_in::set_screens({built_in, external});
  // The app's own call takes unscaled units, unlike the page operation. Studio begins at x 1512,
  // so a window at 1600 is on it.
  ASSERT_TRUE(app_->set_position("pet", 1600, 100).ok());
  EXPECT_EQ(ok("plugin:window|primary_monitor"), built_in_json);
  EXPECT_EQ(ok("plugin:window|current_monitor")["name"], "Built-in Display");
  EXPECT_EQ(ok("plugin:window|current_monitor", {{"label", "pet"}})["name"], "Studio");
  EXPECT_EQ(ok("plugin:window|scale_factor", {{"label", "pet"}}), Json(1.0));
  // The same window that read 240 by 180 on the built-in display reads 120 by 90 here, because
  // Studio has scale 1.
  EXPECT_EQ(ok("plugin:webview|webview_size", {{"label", "pet"}}), (Json{{"width", 120}, {"height", 90}}));
  EXPECT_EQ(ok("plugin:window|available_monitors").size(), 2u);
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 100}, {"y", 100}})["name"], "Built-in Display");
  // Scaled by 2, the built-in display ends at x 3024. Studio at scale 1 covers 1512 to 3432, so
  // 3100 lies on Studio alone.
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 3100}, {"y", 100}})["name"], "Studio");
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", -5}, {"y", 0}}), Json());

  // This position is on neither screen. There is no current monitor to report, but a scale is
  // still needed, so the main screen's is used.
  ASSERT_TRUE(app_->set_position("pet", 5000, 5000).ok());
  EXPECT_EQ(ok("plugin:window|current_monitor", {{"label", "pet"}}), Json());
  EXPECT_EQ(ok("plugin:window|scale_factor", {{"label", "pet"}}), Json(2.0));  // the main screen's

  // The pointer is scaled by the screen it is on: 10.5 and 20 become 21 and 40 on the built-in
  // display, while x 1600 is on Studio and stays as it is.
  platform::stand_in::set_pointer({10.5, 20});
  EXPECT_EQ(ok("plugin:window|cursor_position"), (Json{{"x", 21.0}, {"y", 40.0}}));
  platform::stand_in::set_pointer({1600, 20});
  EXPECT_EQ(ok("plugin:window|cursor_position"), (Json{{"x", 1600.0}, {"y", 20.0}}));

  // With no screen at all the monitor is null and the scale falls back to 1, so sizes can still be
  // worked out.
  platform::stand_in::set_screens({});
  EXPECT_EQ(ok("plugin:window|primary_monitor"), Json());
  EXPECT_EQ(ok("plugin:window|scale_factor"), Json(1.0));
}

TEST_F(OpWindow, EveryWindowHasOneWebviewOfItsLabel) {
  // A webview has no label of its own choosing: it carries that of its window, so a page can use
  // one label for both groups of operations.
  EXPECT_EQ(ok("plugin:webview|get_all_webviews"),
            Json::parse(R"([{"windowLabel":"main","label":"main"},{"windowLabel":"pet","label":"pet"}])"));
  EXPECT_EQ(ok("plugin:webview|internal_toggle_devtools"), Json());
}

TEST_F(OpEvent, EmitReachesEveryWindowAndEmitToOnlyItsTarget) {
  ok("plugin:event|emit", {{"event", "settings:changed"}, {"payload", {{"theme", "dark"}}}});
  ok("plugin:event|emit_to", {{"target", "pet"}, {"event", "pet/feed"}, {"payload", 3}});
  ok("plugin:event|emit", {{"event", "ping"}});
  // The two broadcasts reach both windows in creation order and the targeted event one window,
  // which makes five entries. The payload is recorded as JSON text, and one left out is sent as
  // null.
  std::vector<std::string> sent;
  for (const auto& s : backend_->sent()) sent.push_back(s.label + " " + s.event + " " + s.payload);
  EXPECT_EQ(sent, (std::vector<std::string>{"main settings:changed {\"theme\":\"dark\"}",
                                            "pet settings:changed {\"theme\":\"dark\"}", "pet pet/feed 3",
                                            "main ping null", "pet ping null"}));

  EXPECT_EQ(error("plugin:event|emit_to", {{"target", "ghost"}, {"event", "x"}}), "window not found: ghost");
  // The last name is a letter but not an ASCII one, so "alphanumeric" here means ASCII only.
  for (const char* bad : {"", "two words", "<script>", "é"}) {
    EXPECT_EQ(error("plugin:event|emit", {{"event", bad}}),
              "invalid args `event` for command `plugin:event|emit`: Event name must include only alphanumeric "
              "characters, `-`, `/`, `:` and `_`.");
  }
  // The count is still five, so none of the refused calls sent anything.
  EXPECT_EQ(backend_->sent().size(), 5u);
}

TEST_F(OpEvent, ListenersGetDistinctIdsAndCanBeRemoved) {
  // The target may be an object or a plain label. The ids must differ between windows listening to
  // the same event and also between the event and app operations.
  const Json a = ok("plugin:event|listen", {{"event", "tick"}, {"target", {{"kind", "Any"}}}});
  const Json b = ok("plugin:event|listen", {{"event", "tick"}, {"target", "main"}}, "pet");
  const Json c = ok("plugin:app|register_listener", {{"event", "reopen"}});
  ASSERT_TRUE(a.is_number_unsigned() && b.is_number_unsigned() && c.is_number_unsigned());
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);

  // Removal must name the event the id was given for.
  ok("plugin:event|unlisten", {{"event", "tock"}, {"eventId", a}});
  // The call with the wrong event name still answers with success, so the registry itself is asked
  // whether the listener is there.
  EXPECT_TRUE(tk::ops::has_listener(a.get<uint64_t>()));
  ok("plugin:event|unlisten", {{"event", "tick"}, {"eventId", a}});
  EXPECT_FALSE(tk::ops::has_listener(a.get<uint64_t>()));
  ok("plugin:event|unlisten", {{"event", "tick"}, {"eventId", a}});  // twice is fine

  // This id was given by the event operations for "tick". The app's operation must leave it in
  // place, or one group could drop the other's listeners.
  ok("plugin:app|remove_listener", {{"event", "reopen"}, {"id", b}});  // not the app's
  EXPECT_TRUE(tk::ops::has_listener(b.get<uint64_t>()));
  ok("plugin:app|remove_listener", {{"event", "reopen"}, {"id", c}});
  EXPECT_FALSE(tk::ops::has_listener(c.get<uint64_t>()));
}

TEST_F(OpApp, DescribesTheApp) {
  // Name, version and identifier repeat what make gives to the app, so the two places have to
  // change together.
  const struct {
    const char* op;
    Json expected;
  } cases[] = {
      {"name", "Velk Test"},        {"version", "2.3.4"},   {"identifier", "app.velk.test"},
      {"toolkit_version", "1.0.0"}, {"bundle_type", "App"}, {"supports_multiple_windows", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(std::string("plugin:app|") + c.op), c.expected) << c.op;
}

TEST_F(OpAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  // The entry has to start the running program, which for this test is the test binary itself.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  // These characters would be escaped in the Exec line, and the plain text expected below would no
  // longer match.
  ASSERT_EQ(program.find_first_of("\"`$\\% \n"), std::string::npos) << "the expected text assumes a plain path";
  const std::string entry = home_.path() + "/.config/autostart/app.velk.test.desktop";

  EXPECT_EQ(ok("plugin:autostart|is_enabled"), Json(false));
  EXPECT_EQ(ok("plugin:autostart|disable"), Json());  // nothing to remove is fine
  EXPECT_EQ(ok("plugin:autostart|enable"), Json());
  EXPECT_EQ(slurp(entry), "[Desktop Entry]\nType=Application\nName=Velk Test\nExec=\"" + program + "\"\n");
  EXPECT_EQ(ok("plugin:autostart|is_enabled"), Json(true));
  EXPECT_EQ(ok("plugin:autostart|enable"), Json());
  // Counting the folder's entries shows that enabling twice neither adds a second entry nor leaves
  // a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(entry).parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(ok("plugin:autostart|disable"), Json());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(ok("plugin:autostart|is_enabled"), Json(false));

  // XDG_CONFIG_HOME wins when absolute, and is ignored when relative.
  ::setenv("XDG_CONFIG_HOME", (home_.path() + "/xdg").c_str(), 1);
  ok("plugin:autostart|enable");
  EXPECT_TRUE(fs::exists(home_.path() + "/xdg/autostart/app.velk.test.desktop"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // With the relative value ignored, the lookup returns to .config under home, where the entry was
  // removed above. The entry still lying in the xdg folder is not consulted.
  EXPECT_EQ(ok("plugin:autostart|is_enabled"), Json(false));
}

TEST(OpAutostartEntry, ValuesStayOnTheirLineAndThePathIsOneArgument) {
  // The program is escaped twice: first as a quoted argument, then as a value of the file. A quote
  // becomes \" and then \\", a single backslash ends up as four, and a percent sign is doubled. A
  // line break turns into the two characters \n, so text after it stays in the same value and
  // cannot add a key. A leading space is written as \s, since it would otherwise be lost.
  const struct {
    const char* name;
    const char* program;
    const char* name_line;
    const char* exec_line;
  } cases[] = {
      {"Velk", "/Applications/My App/velk", "Name=Velk", R"(Exec="/Applications/My App/velk")"},
      {"Velk", "/opt/a\"b`c$d\\e%f", "Name=Velk", R"(Exec="/opt/a\\"b\\`c\\$d\\\\e%%f")"},
      {"Velk\nExec=/bin/sh", "/tmp/a\nHidden=true", R"(Name=Velk\nExec=/bin/sh)", R"(Exec="/tmp/a\nHidden=true")"},
      {" Velk\t", "/v", R"(Name=\sVelk\t)", R"(Exec="/v")"},
  };
  for (const auto& c : cases) {
    const std::string text = tk::ops::desktop_entry(c.name, c.program);
    EXPECT_EQ(text, std::string("[Desktop Entry]\nType=Application\n") + c.name_line + "\n" + c.exec_line + "\n");
  }
}

TEST_F(OpCall, ArgumentsMissingOrOfTheWrongTypeAreNamed) {
  EXPECT_EQ(error("plugin:fs|exists"), "invalid args `path` for command `plugin:fs|exists`: missing required key path");
  // A nested argument is named by its dotted path, such as position.y, while the reason names only
  // the missing key. An array payload has no keys, so the first required one is reported missing.
  // The path /x is out of scope, yet the type error is what comes back, so arguments are decoded
  // before the scope is checked.
  const struct {
    const char* name;
    Json args;
    const char* key;
    const char* why;
  } cases[] = {
      {"plugin:fs|exists", {{"path", 3}}, "path", "invalid type: number, expected a string"},
      {"plugin:fs|exists", Json::array({"/x"}), "path", "missing required key path"},
      {"plugin:fs|write_text_file",
       {{"path", "/x"}, {"data", "d"}, {"append", "yes"}},
       "append",
       "invalid type: string, expected a boolean"},
      {"plugin:fs|rename", {{"oldPath", "/x"}}, "newPath", "missing required key newPath"},
      {"plugin:path|join", {{"paths", {"a", 1}}}, "paths", "invalid type: number, expected a string"},
      {"plugin:window|title", {{"label", false}}, "label", "invalid type: boolean, expected a string"},
      {"plugin:window|set_position", {{"position", {{"x", 1}}}}, "position.y", "missing required key y"},
      {"plugin:window|set_position", {{"position", {{"x", 1e300}, {"y", 0}}}}, "position.x", "number out of range"},
      {"plugin:window|monitor_from_point", {{"x", "1"}, {"y", 0}}, "x", "invalid type: string, expected a number"},
      {"plugin:event|unlisten",
       {{"event", "a"}, {"eventId", -1}},
       "eventId",
       "invalid type: number, expected an unsigned integer"},
      {"plugin:opener|open_url", {{"url", nullptr}}, "url", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.name, c.args), fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.name, c.why))
        << c.args.dump();
  }
}

TEST_F(OpCall, EveryOperationAnswersOnceWhateverItIsSent) {
  // The payloads go from a wrong overall shape, through an object whose known keys hold wrong
  // types, to mostly right types with extreme or unknown values. 18446744073709551615 is the
  // largest unsigned 64-bit number.
  const std::vector<Json> payloads{
      nullptr,
      Json::array({1, 2}),
      "text",
      Json::object(),
      {{"path", nullptr},
       {"paths", {{{"a", 1}}}},
       {"label", 7},
       {"event", Json::array()},
       {"eventId", 1.5},
       {"id", "1"},
       {"position", "here"},
       {"x", nullptr},
       {"directory", 0},
       {"url", {{"href", "https://x"}}},
       {"target", 1},
       {"oldPath", true},
       {"newPath", -1},
       {"data", {1}},
       {"append", 0},
       {"recursive", "no"}},
      {{"path", "relative"},
       {"paths", {"", ""}},
       {"label", "nobody"},
       {"event", "e"},
       {"eventId", 18446744073709551615u},
       {"id", 0},
       {"position", {{"x", -1e9}, {"y", 1e9}}},
       {"x", -0.0},
       {"y", 1e-300},
       {"directory", "Nowhere"},
       {"url", "velk://localhost/"},
       {"target", ""},
       {"oldPath", "/"},
       {"newPath", "/"},
       {"data", ""}},
  };
  // The answers are not compared, as success and error are both fine. A missing answer fails
  // inside call. Changes carry over from one call to the next, and an autostart entry enabled here
  // lands in the temporary home.
  for (const auto& name : kOperations)
    for (const auto& payload : payloads) (void)call(name, payload);
}

TEST_F(OpCall, FacilitiesLeftOutAnswerThatTheyAreNotBuilt) {
  for (const auto& name : kNotBuilt) {
    EXPECT_FALSE(app_->has_operation(name));
    // These names hold grants but have no operation behind them, so this answer comes from the
    // lookup and not from the access check.
    EXPECT_EQ(error(name, {{"path", data_}}), name + " is not implemented in this build");
  }
  for (const auto& name : kOperations) EXPECT_TRUE(app_->has_operation(name)) << name;
  // The access check still comes first.
  EXPECT_EQ(error("plugin:fs|remove", {{"path", data_}}), "Command plugin:fs|remove not allowed by ACL");
}
