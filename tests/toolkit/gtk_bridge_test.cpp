// The page bridge of the GTK backend, under a display: real web views,
// test pages and a test dispatcher.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "gtk_fixture.h"
#include "manifest/config.h"
#include "support.h"
#include "toolkit/gtk/bridge.h"
#include "toolkit/gtk/gtk_backend.h"
#include "toolkit/page_server.h"

namespace {

using GtkBridge = gtk_support::GtkFixture;
using gtk_support::invoke;
using gtk_support::kPlainPage;
using gtk_support::pump_until;
using gtk_support::run_js;
using tk::Json;

TEST_F(GtkBridge, AnswersWithValuesAndErrorTexts) {
  page("/page.html", kPlainPage, std::string(manifest::kContentSecurityPolicy));
  WebKitWebView* view = open("velk://localhost/page.html");

  const Json hostile = "\");alert(1);//</script><script>window.hacked=1</script>\u2028\u2029'`${x}`";
  struct Case {
    std::string name;
    Json args;
    Json expected;
  } cases[] = {
      {"echo", Json{{"a", 1}, {"s", "x"}}, Json{{"ok", true}, {"value", {{"a", 1}, {"s", "x"}}}}},
      {"echo", Json{{"text", hostile}}, Json{{"ok", true}, {"value", {{"text", hostile}}}}},
      {"later", Json{{"n", 2.5}}, Json{{"ok", true}, {"value", {{"n", 2.5}}}}},
      {"fail", Json::object(), Json{{"ok", false}, {"error", "it failed"}}},
      {"nope", Json::object(), Json{{"ok", false}, {"error", "Command nope not allowed by ACL"}}},
      {"plugin:updater|check", Json::object(),
       Json{{"ok", false}, {"error", "Command plugin:updater|check not allowed by ACL"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(view, c.name, c.args), c.expected) << c.name << " " << c.args;
  auto hacked = run_js(view, "return typeof window.hacked;");
  ASSERT_TRUE(hacked.ok());
  EXPECT_EQ(hacked.value(), "undefined");
  std::lock_guard lock(seen_->mu);
  ASSERT_FALSE(seen_->calls.empty());
  for (const auto& [name, from] : seen_->calls) EXPECT_EQ(from, "velk://localhost/page.html") << name;
}

TEST_F(GtkBridge, BytesGoBothWaysAsArrayBuffers) {
  page("/page.html", kPlainPage);
  WebKitWebView* view = open("velk://localhost/page.html");
  auto r = run_js(view,
                  "const sent = new Uint8Array(70000);"
                  "for (let i = 0; i < sent.length; i++) sent[i] = (i * 7) & 255;"
                  "const back = await __velkBridge.invoke('bytes', sent);"
                  "const got = new Uint8Array(back);"
                  "let same = back instanceof ArrayBuffer && got.length === sent.length;"
                  "for (let i = 0; same && i < got.length; i++) same = got[i] === sent[i];"
                  "const empty = await __velkBridge.invoke('bytes', new ArrayBuffer(0));"
                  "return [same, empty.byteLength];");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), Json::parse("[true, 0]"));
}

// Which pages may call: the page the view holds decides, by its own address.
TEST_F(GtkBridge, OnlyTheAssetSchemeAndTheLocalServerMayCall) {
  page("/page.html", kPlainPage);
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"velk://localhost/page.html", true},
      {local("/page.html"), true},
      {numeric("/page.html"), false},  // the same server, by another name
  };
  for (const auto& c : cases) {
    WebKitWebView* view = open(c.url, "w" + std::to_string(&c - cases));
    const size_t before = seen_->count();
    for (const char* name : {"echo", "fail", "plugin:event|listen"}) {
      const Json answer = invoke(view, name, Json::object());
      const Json refusal = {{"ok", false}, {"error", fmt::format("Command {} not allowed by ACL", name)}};
      if (c.allowed) {
        EXPECT_NE(answer, refusal) << c.url;
      } else {
        EXPECT_EQ(answer, refusal) << c.url;
      }
    }
    EXPECT_EQ(seen_->count() - before, c.allowed ? 2u : 0u) << c.url;
  }
}

// A page whose window starts loading an allowed page is still judged by its
// own address until the new page is committed, whoever started the load.
TEST_F(GtkBridge, CallsWhileTheNextPageLoadsAreJudgedByTheRunningPage) {
  page("/page.html", kPlainPage);
  page("/slow", kPlainPage);  // answered once the gate opens
  for (const bool by_program : {false, true}) {
    SCOPED_TRACE(by_program ? "the program navigates" : "the page navigates");
    const std::string label = by_program ? "program" : "page";
    close_slow_gate();
    WebKitWebView* view = open(numeric("/page.html"), label);
    guint timer = 0;
    if (by_program) {
      timer = g_timeout_add(
          50,
          [](gpointer self) -> gboolean {
            auto* me = static_cast<GtkBridge*>(self);
            EXPECT_TRUE(me->app_->navigate("program", me->local("/slow")).ok());
            return G_SOURCE_REMOVE;
          },
          this);
    }
    auto r = run_js(view,
                    "if (!byProgram) setTimeout(() => { location.href = next; }, 0);"
                    "const answers = [];"
                    "for (let i = 0; i < 60; i++) {"
                    "  answers.push(await __velkBridge.invoke('echo', {i}).then(() => 'ran', (e) => e));"
                    "  await new Promise((r) => setTimeout(r, 10));"
                    "}"
                    "return answers;",
                    Json{{"next", local("/slow")}, {"byProgram", by_program}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.value().size(), 60u);
    for (const auto& a : r.value()) EXPECT_EQ(a, Json("Command echo not allowed by ACL"));
    EXPECT_EQ(seen_->count(), 0u);
    // The load was under way all along.
    EXPECT_TRUE(webkit_web_view_is_loading(view));
    open_slow_gate();
    ASSERT_TRUE(gtk_support::wait_loaded(view, local("/slow")));
    EXPECT_EQ(invoke(view, "echo", Json{{"now", 1}}), (Json{{"ok", true}, {"value", {{"now", 1}}}}));
    std::lock_guard lock(seen_->mu);
    seen_->calls.clear();
    (void)timer;
  }
}

// Frames inside a page have no way to the program: neither the bridge nor
// the channel is there, and the page's own events stay in its document.
TEST_F(GtkBridge, SubframesCannotReachTheProgram) {
  page("/frames.html",
       "<!doctype html><title>frames</title><script>window.__reports = [];"
       "addEventListener('message', (e) => __reports.push([e.origin, JSON.parse(e.data)]));</script>"
       "<iframe id=same src=\"/child.html\"></iframe>"
       "<iframe id=other src=\"" +
           numeric("/child.html") + "\"></iframe>");
  page("/child.html",
       "<!doctype html><title>child</title><script>"
       "const seen = {"
       "  bridge: typeof window.__velkBridge,"
       "  channel: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velk),"
       "};"
       "try { seen.parent = typeof parent.__velkBridge; } catch (e) { seen.parent = 'blocked'; }"
       "try { parent.document.dispatchEvent(new CustomEvent('velk-bridge:request',"
       "  {detail: '7:' + JSON.stringify({cmd: 'echo', args: {from: 'frame'}})})); seen.forged = 'sent'; }"
       "catch (e) { seen.forged = 'blocked'; }"
       "document.dispatchEvent(new CustomEvent('velk-bridge:request',"
       "  {detail: '8:' + JSON.stringify({cmd: 'echo', args: {from: 'frame'}})}));"
       "parent.postMessage(JSON.stringify(seen), '*');"
       "</script>");
  WebKitWebView* view = open(local("/frames.html"));
  auto r = run_js(view,
                  "while (__reports.length < 2) await new Promise((r) => setTimeout(r, 10));"
                  "const reports = [...__reports].sort();"
                  "return {reports, channel: typeof (window.webkit && window.webkit.messageHandlers"
                  "  && window.webkit.messageHandlers.velk)};");
  ASSERT_TRUE(r.ok()) << r.error();
  // The top page's own scripts do not see the channel either.
  EXPECT_EQ(r.value()["channel"], "undefined");
  const Json& reports = r.value()["reports"];
  ASSERT_EQ(reports.size(), 2u);
  // The cross-origin frame can reach nothing of its parent.
  EXPECT_EQ(reports[0][0], numeric(""));
  EXPECT_EQ(reports[0][1],
            Json::parse(R"({"bridge":"undefined","channel":"undefined","parent":"blocked","forged":"blocked"})"));
  // A same-origin frame is the page's own: it may use the page's bridge,
  // and what it asks is the page's call.
  EXPECT_EQ(reports[1][0], local(""));
  EXPECT_EQ(reports[1][1],
            Json::parse(R"({"bridge":"undefined","channel":"undefined","parent":"object","forged":"sent"})"));
  // Only the same-origin frame's request on its parent's document ran; the
  // requests on the frames' own documents went nowhere.
  gtk_support::pump_for(std::chrono::milliseconds(1000));
  std::lock_guard lock(seen_->mu);
  ASSERT_EQ(seen_->calls.size(), 1u);
  EXPECT_EQ(seen_->calls[0], (std::pair<std::string, std::string>{"echo", local("/frames.html")}));
}

TEST_F(GtkBridge, AFloodAndMalformedCallsGetRefusalsAndTheProgramGoesOn) {
  // Thousands of calls on a loaded machine under the sanitizers: a bound
  // that only stops a hang.
  constexpr auto kSlowLimit = std::chrono::seconds(100);
  page("/page.html", kPlainPage);
  WebKitWebView* view = open("velk://localhost/page.html");
  const size_t extra = 25;
  // More calls waiting at once than a page may have: the rest are refused.
  auto r = run_js(
      view,
      "const all = [];"
      "for (let i = 0; i < total; i++) all.push(__velkBridge.invoke('hold', {i}).then(() => 'ran', (e) => e));"
      "window.__held = all;"
      "return await Promise.all(all.slice(limit));",
      Json{{"total", tk::bridge::kMaxWaitingCalls + extra}, {"limit", tk::bridge::kMaxWaitingCalls}}, kSlowLimit);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r.value().is_array()) << r.value();
  ASSERT_EQ(r.value().size(), extra);
  for (const auto& a : r.value()) EXPECT_EQ(a, tk::bridge::too_many("hold"));
  ASSERT_TRUE(pump_until([&] { return seen_->count() == tk::bridge::kMaxWaitingCalls; }, kSlowLimit));
  {
    std::lock_guard lock(seen_->mu);
    // Answered from another thread, as a slow command would be.
    std::thread([held = std::move(seen_->held)]() mutable {
      for (auto& reply : held) reply(tk::Response(Json("done")));
    }).join();
  }
  auto held = run_js(view, "const a = await Promise.all(window.__held); return a.filter((x) => x === 'ran').length;",
                     Json::object(), kSlowLimit);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(held.value(), tk::bridge::kMaxWaitingCalls);

  // A burst of quick calls all get their answers.
  auto burst = run_js(view,
                      "const all = [];"
                      "for (let i = 0; i < 20000; i++) all.push(__velkBridge.invoke('echo', {i}));"
                      "const got = await Promise.all(all);"
                      "return got.every((v, i) => v.i === i);",
                      Json::object(), kSlowLimit);
  ASSERT_TRUE(burst.ok()) << burst.error();
  EXPECT_EQ(burst.value(), true);

  // Envelopes that are not what the bridge sends: each readable request
  // gets a refusal, the rest are dropped, and nothing reaches a command.
  const size_t before = seen_->count();
  auto forged = run_js(
      view,
      "const answers = {};"
      "document.addEventListener('velk-bridge:answer', (e) => {"
      "  const [id, text] = JSON.parse(e.detail); answers[id] = JSON.parse(text); });"
      "const send = (detail) => document.dispatchEvent("
      "  new CustomEvent('velk-bridge:request', {detail}));"
      "for (const d of details) send(d);"
      "send({not: 'text'}); send(42); send('no colon'); send(':{}');"
      "const deadline = Date.now() + 10000;"
      "while (Object.keys(answers).length < details.length && Date.now() < deadline)"
      "  await new Promise((r) => setTimeout(r, 10));"
      "return answers;",
      Json{{"details", Json::array({"901:not json", "902:[]", "903:{}", R"(904:{"cmd":5})",
                                    R"(905:{"cmd":"echo","bytes":"!!"})", R"(906:{"cmd":"echo","cmd":"fail"})"})}});
  ASSERT_TRUE(forged.ok()) << forged.error();
  ASSERT_EQ(forged.value().size(), 6u) << forged.value();
  for (const auto& [id, answer] : forged.value().items()) {
    EXPECT_EQ(answer.value("ok", Json()), false) << id;
    EXPECT_TRUE(answer.value("error", "").starts_with("the call could not be read: ")) << id << answer;
  }
  EXPECT_EQ(seen_->count(), before);

  // Arguments the page cannot send are refused in the page.
  auto cyclic = run_js(
      view, "const a = {}; a.a = a; return await __velkBridge.invoke('echo', a).then(() => 'ran', (e) => typeof e);");
  ASSERT_TRUE(cyclic.ok());
  EXPECT_EQ(cyclic.value(), "string");
  EXPECT_EQ(invoke(view, "echo", Json{{"still", "here"}}), (Json{{"ok", true}, {"value", {{"still", "here"}}}}));
}

TEST_F(GtkBridge, PagesHearTheEventsSentToTheirWindowAsData) {
  page("/page.html", kPlainPage);
  WebKitWebView* main = open("velk://localhost/page.html");
  WebKitWebView* other = open("velk://localhost/page.html", "other");
  const char* kListen =
      "window.__heard = [];"
      "window.__stop = __velkBridge.listen('velkos://link', (e) => window.__heard.push(e));"
      "__velkBridge.listen('velkos://else', (e) => window.__heard.push(e));"
      "return true;";
  ASSERT_TRUE(run_js(main, kListen).ok());
  ASSERT_TRUE(run_js(other, kListen).ok());

  const Json payload = {{"links", {"velkos://ask?q=\"');alert(1)//", "</script>"}}, {"n", 3}};
  ASSERT_TRUE(app_->emit_to("main", "velkos://link", payload).ok());
  // From another thread too.
  std::thread([&] { EXPECT_TRUE(app_->emit_to("main", "velkos://else", "from a thread").ok()); }).join();
  auto heard = [&](WebKitWebView* view) {
    auto r = run_js(view, "return window.__heard;");
    return r.ok() ? r.value() : Json();
  };
  ASSERT_TRUE(pump_until([&] { return heard(main).size() == 2; })) << heard(main);
  EXPECT_EQ(heard(main), (Json::array({{{"event", "velkos://link"}, {"payload", payload}},
                                       {{"event", "velkos://else"}, {"payload", "from a thread"}}})));
  EXPECT_EQ(heard(other), Json::array());

  // After the handler stops listening it hears nothing more; the other
  // handler of the page still does.
  ASSERT_TRUE(run_js(main, "window.__stop(); window.__heard = []; return true;").ok());
  ASSERT_TRUE(app_->emit_to("main", "velkos://link", 1).ok());
  ASSERT_TRUE(app_->emit_to("main", "velkos://else", 2).ok());
  ASSERT_TRUE(pump_until([&] { return heard(main).size() == 1; }));
  EXPECT_EQ(heard(main), (Json::array({{{"event", "velkos://else"}, {"payload", 2}}})));
  auto hacked = run_js(main, "return typeof window.alertCalled;");
  EXPECT_TRUE(hacked.ok());
}

TEST_F(GtkBridge, APageOfAnotherOriginHearsNoEvents) {
  page("/page.html", kPlainPage);
  WebKitWebView* view = open(numeric("/page.html"));
  ASSERT_TRUE(run_js(view,
                     "window.__heard = []; __velkBridge.listen('velkos://link', (e) => window.__heard.push(e));"
                     "return true;")
                  .ok());
  ASSERT_TRUE(app_->emit_to("main", "velkos://link", "secret").ok());
  gtk_support::pump_for(std::chrono::milliseconds(500));
  auto r = run_js(view, "return window.__heard.length;");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0);
}

}  // namespace
