/*
 * Checks who may call what: the access rules are tested directly through tk::check_access and
 * tk::scope_entries, then through whole apps that receive calls with a window label and a page
 * address. A call has to pass the rules before the dispatcher looks its name up, so the tests tell
 * the stages apart by the exact error sentence. The file operations add a later stage, where a
 * granted call is still refused for its path. The rules are built once and shared by the tests, so
 * a test that needs other rules works on a copy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "files_support.h"
#include "manifest/access.h"
#include "program/wire.h"
#include "support.h"
#include "toolkit/ops/ops.h"

using testing_support::call;
using testing_support::make_shell_app;
namespace fs = std::filesystem;

namespace {

// The static keeps the shared pointer alive for the whole run, so the returned reference stays
// valid and the rules are built only on first use.
const tk::AccessRules& rules() {
  static const auto r = program::access_rules();
  return *r;
}

// The refusal repeats the name exactly as the caller sent it, so tests can pass in misspelled
// names and compare the whole sentence.
std::string acl(const std::string& name) { return "Command " + name + " not allowed by ACL"; }

}  // namespace

TEST(AccessRules, AllowExactlyTheCommandsAndTheGrantedOperations) {
  // Of the operations the pages may use, only those the toolkit has are
  // granted: the image, menu, tray, resources and global-shortcut ones are
  // not there.
  EXPECT_EQ(manifest::permitted_operations().size(), 107u);
  EXPECT_EQ(manifest::granted_operations().size(), 64u);
  const auto declared = tk::operation_names();
  // Granted and declared must agree in both directions: a permitted name the toolkit has must be
  // granted, and one it lacks must not be. That is how 107 permitted names come down to 64.
  for (const auto& name : manifest::permitted_operations()) {
    const bool granted = rules().allowed.contains(name);
    const bool exists = std::find(declared.begin(), declared.end(), name) != declared.end();
    EXPECT_EQ(granted, exists) << name;
    const bool missing_facility = name.starts_with("plugin:image|") || name.starts_with("plugin:menu|") ||
                                  name.starts_with("plugin:tray|") || name.starts_with("plugin:resources|") ||
                                  name.starts_with("plugin:global-shortcut|");
    EXPECT_EQ(exists, !missing_facility) << name;
  }
  // Besides the 64 operations the map holds 144 other names, 208 in all. Granting or dropping a
  // name means changing these totals.
  EXPECT_EQ(rules().allowed.size(), 144u + 64u);
  for (const auto& [name, grants] : rules().allowed) {
    const bool open_url = name == "plugin:opener|open_url";
    // The usual two grants are one for each origin. Only open_url has four, and only its grants
    // may carry a scope, which must then be 1.
    ASSERT_EQ(grants.size(), open_url ? 4u : 2u) << name;
    std::set<tk::Grant::Origin> origins;
    for (const auto& g : grants) {
      EXPECT_EQ(g.window, "*");
      origins.insert(g.origin);
      if (g.scope) {
        EXPECT_TRUE(open_url && *g.scope == 1) << name;
      }
    }
    // The set drops repeated origins, so a size of two proves that both kinds occur and not the
    // same one twice.
    EXPECT_EQ(origins.size(), 2u) << name;
  }
  EXPECT_TRUE(rules().denied.empty());
}

TEST(AccessRules, OriginsAreDecidedByThePageAddress) {
  struct Case {
    const char* page;
    bool allowed;
  } cases[] = {
      {"http://localhost:24752/", true},
      {"http://localhost:24752/settings?x=1", true},
      {"HTTP://LOCALHOST:24752/onboarding", true},
      {"velk://localhost/notch.html", true},
      {"velk://localhost/entry.html#x", true},
      {"http://127.0.0.1:24752/", false},
      {"http://localhost:24753/", false},
      {"https://localhost:24752/", false},
      {"http://localhost:24752.evil.example/", false},
      {"http://localhost:5174/", false},
      {"https://evil.example/", false},
      {"velk://evil/notch.html", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Command and label stay fixed, and the grants hold for any window, so the page address alone
    // decides the result.
    EXPECT_EQ(tk::check_access(rules(), "mac_open_url", "pet", c.page).has_value(), c.allowed) << c.page;
  }
}

// A star stands for any run of characters, including an empty one and one with slashes. The
// pattern has to cover the whole text: "a*b*c" fails on "aXXbYY" because nothing after the b
// supplies the final c.
TEST(AccessRules, GlobMatch) {
  EXPECT_TRUE(tk::glob_match("*", ""));
  EXPECT_TRUE(tk::glob_match("http://*", "http://a/b"));
  EXPECT_TRUE(tk::glob_match("x-apple.systempreferences:*", "x-apple.systempreferences:com.apple?Privacy"));
  EXPECT_FALSE(tk::glob_match("http://*", "https://a"));
  EXPECT_TRUE(tk::glob_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(tk::glob_match("a*b*c", "aXXbYY"));
}

// Names are compared exactly, so another letter case or a trailing blank is already a different,
// ungranted name. The last two cases use a granted command and fail because of their page.
TEST(AccessRules, RefusedCallsRunNothingAndNameTheCallAsSent) {
  auto h = make_shell_app();
  struct Case {
    const char* name;
    const char* label;
    const char* page;
  } cases[] = {
      {"Copy_text", "main", testing_support::kMainPage},
      {"copy_text ", "main", testing_support::kMainPage},
      {"plugin:fs|remove", "main", testing_support::kMainPage},
      {"plugin:updater|check", "main", testing_support::kMainPage},
      {"plugin:window-state|save_window_state", "main", testing_support::kMainPage},
      {"tray_set_quiet", "main", "http://127.0.0.1:24752/"},
      {"tray_set_quiet", "notch", "https://example.com/"},
  };
  for (const auto& c : cases) {
    auto r = call(*h.app, c.name, {{"on", true}}, c.label, c.page);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), acl(c.name)) << c.name << " from " << c.page;
  }
}

TEST(AccessRules, SameCommandFromEveryWindow) {
  auto h = make_shell_app();
  for (const char* label : {"main", "notch", "pet", "entry", "any-other-label"}) {
    // The label is turned into a std::string because comparing two const char* values with ==
    // would compare addresses, not text.
    const char* page = std::string(label) == "main" ? testing_support::kMainPage : testing_support::kPanelPage;
    auto r = call(*h.app, "tray_set_quiet", {{"on", true}}, label, page);
    EXPECT_TRUE(r.ok()) << label << ": " << (r.ok() ? "" : r.error());
  }
}

TEST(AccessRules, AGrantedNameWithoutACommandIsNotFound) {
  // The shared rules are const and used by other tests, so the extra names go into a copy. They
  // borrow the grants of copy_text, which lets them pass the access check and reach the lookup
  // behind it.
  auto rules_with_extra = std::make_shared<tk::AccessRules>(rules());
  rules_with_extra->allowed["not_a_command"] = rules_with_extra->allowed.at("copy_text");
  rules_with_extra->allowed["plugin:menu|new"] = rules_with_extra->allowed.at("copy_text");
  auto backend = std::make_unique<tk::HeadlessBackend>();
  tk::App app(tk::AppContext{"app.velk.test", "Velk", "0.0.0", {}, rules_with_extra}, std::move(backend));
  app.set_dispatcher(program::command_table().dispatcher());
  auto r = call(app, "not_a_command");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command not_a_command not found");

  // A name of the plugin form that has no implementation gets its own sentence, different from the
  // one for an unknown command.
  auto op = call(app, "plugin:menu|new");
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(op.error(), "plugin:menu|new is not implemented in this build");
}

TEST(AccessRules, WithoutRulesEverythingIsRefused) {
  auto h = testing_support::make_app();
  // The command table is installed, so links_take could be found; the refusal therefore comes from
  // the access check and not from a failed lookup.
  h.app->set_dispatcher(program::command_table().dispatcher());
  auto r = call(*h.app, "links_take");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), acl("links_take"));
}

TEST(AccessRules, ScopesOfTheFacilities) {
  const auto grants = tk::check_access(rules(), "plugin:opener|open_url", "main", testing_support::kMainPage);
  ASSERT_TRUE(grants);
  // The grants from the access check select the scope entries, so a facility's scope can only be
  // read for a call that was allowed.
  const auto entries = tk::scope_entries(rules(), "opener", *grants);
  std::vector<std::string> urls;
  for (const auto& e : entries) urls.push_back(e["url"]);
  EXPECT_EQ(urls,
            (std::vector<std::string>{"x-apple.systempreferences:*", "mailto:*", "tel:*", "http://*", "https://*"}));
  // Keys other than url survive in the entries: the first one begins with its comment.
  EXPECT_EQ(entries[0].begin().key(), "comment");

  // Within this test fs is the result of the access check and hides the namespace alias of the
  // same name.
  const auto fs = tk::check_access(rules(), "plugin:fs|exists", "notch", testing_support::kPanelPage);
  ASSERT_TRUE(fs);
  const auto fs_entries = tk::scope_entries(rules(), "fs", *fs);
  ASSERT_EQ(fs_entries.size(), 4u);
  EXPECT_EQ(fs_entries[0]["path"], "$APPDATA");
  EXPECT_EQ(fs_entries[1]["path"], "$APPDATA/**");
  // The bin folder needs two entries, one for itself and one for what lies beneath it. Both narrow
  // the wider $APPDATA entries, which carry no writable key.
  EXPECT_EQ(fs_entries[2], (tk::Json{{"path", "$APPDATA/bin"}, {"writable", false}}));
  EXPECT_EQ(fs_entries[3], (tk::Json{{"path", "$APPDATA/bin/**"}, {"writable", false}}));
}

TEST(AccessRules, PagesMayReadTheHookScriptButNeverChangeIt) {
  files_support::TempDir home{"velk-access"};
  const char* saved = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // replaced the variable.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", home.path().c_str(), 1);
  {
    // The app is made after HOME points to the temporary folder, so its data folder lies in there,
    // and the inner block destroys it before HOME is set back.
    auto h = make_shell_app();
    const std::string data = h.app->app_data_dir()->string();
    const std::string bin = data + "/bin";
    const std::string script = bin + "/velkos-agent-event";
    files_support::write_file(script, "#!/bin/sh\necho hook\n", fs::perms(0755));
    files_support::write_file(data + "/notes.txt", "mine");
    // A failed ASSERT leaves only this lambda, so the remaining refusals are still tried.
    const auto refused = [&](const std::string& name, tk::Json payload, const std::string& path) {
      auto r = call(*h.app, name, payload, "main", testing_support::kMainPage);
      ASSERT_FALSE(r.ok()) << name << " " << payload;
      EXPECT_EQ(r.error(), "forbidden path: " + path) << name << " " << payload;
    };
    refused("plugin:fs|write_text_file", {{"path", script}, {"data", "#!/bin/sh\nevil\n"}}, script);
    refused("plugin:fs|write_text_file", {{"path", script}, {"data", "evil"}, {"append", true}}, script);
    refused("plugin:fs|write_text_file", {{"path", bin + "/other"}, {"data", "x"}}, bin + "/other");
    // The path reaches the script by a detour through "." and "..". It is refused all the same,
    // and the error shows it as sent, not in its resolved form.
    refused("plugin:fs|write_text_file", {{"path", data + "/./bin/../bin/velkos-agent-event"}, {"data", "x"}},
            data + "/./bin/../bin/velkos-agent-event");
    refused("plugin:fs|mkdir", {{"path", bin + "/sub"}}, bin + "/sub");
    // A rename is checked at both ends, and the error names the end that was refused: here the
    // source, in the next call the target. Moving the bin folder itself is refused too, since that
    // would carry the script along.
    refused("plugin:fs|rename", {{"oldPath", script}, {"newPath", data + "/taken"}}, script);
    refused("plugin:fs|rename", {{"oldPath", data + "/notes.txt"}, {"newPath", script}}, script);
    refused("plugin:fs|rename", {{"oldPath", bin}, {"newPath", data + "/old-bin"}}, bin);
    EXPECT_EQ(files_support::read_file(script), "#!/bin/sh\necho hook\n");
    EXPECT_EQ(files_support::mode_of(script), 0755u);

    // Reading stays allowed, and so does the rest of the folder.
    auto read = call(*h.app, "plugin:fs|read_text_file", {{"path", script}}, "main", testing_support::kMainPage);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value().json, "#!/bin/sh\necho hook\n");
    auto there = call(*h.app, "plugin:fs|exists", {{"path", script}}, "main", testing_support::kMainPage);
    ASSERT_TRUE(there.ok()) << there.error();
    EXPECT_EQ(there.value().json, true);
    // "binder" only shares its first letters with "bin", so this write fails if the rule compares
    // text and not whole path parts.
    auto written = call(*h.app, "plugin:fs|write_text_file", {{"path", data + "/binder"}, {"data", "x"}}, "main",
                        testing_support::kMainPage);
    EXPECT_TRUE(written.ok()) << written.error();
  }
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(AccessRules, TheChannelHandOverIsNeverChecked) {
  auto h = make_shell_app();
  // The page is one whose calls are otherwise refused. The call still fails with its empty
  // payload, so the test can only show that the reason is not the access rules.
  auto r = call(*h.app, std::string(tk::kChannelFetch), tk::Json::object(), "main", "https://example.com/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), acl(std::string(tk::kChannelFetch)));
}
