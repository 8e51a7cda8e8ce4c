#pragma once
// A GTK app for the tests that need a display: a page server on a free port
// with the test's pages (else the program's), access rules for that port,
// and a dispatcher of a few test commands that records what reached it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gtk_support.h"
#include "manifest/config.h"
#include "manifest/pages.h"
#include "support.h"
#include "toolkit/gtk/gtk_backend.h"
#include "toolkit/page_server.h"

namespace gtk_support {

using tk::Json;

constexpr const char* kPlainPage = "<!doctype html><html><head><title>page</title></head><body>page</body></html>";

// What the test dispatcher saw and holds.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // name, page
  std::vector<tk::Reply> held;

  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

class GtkFixture : public ::testing::Test {
 public:
  void SetUp() override {
    VELK_NEEDS_DISPLAY();
    port_ = testing_support::free_port();
    server_ = tk::PageServer::start("localhost", port_, [this](std::string_view path) { return serve(path); });
    ASSERT_TRUE(pump_until([&] { return !testing_support::raw_http(port_, "GET / HTTP/1.0\r\n\r\n", 200).empty(); }));

    auto rules = std::make_shared<tk::AccessRules>();
    rules->remote = fmt::format("http://localhost:{}/*", port_);
    for (const char* name : {"echo", "fail", "hold", "bytes", "later", "plugin:event|listen"}) {
      rules->allowed[name] = {tk::Grant{tk::Grant::Origin::Local}, tk::Grant{tk::Grant::Origin::Remote}};
    }
    auto backend = tk::GtkBackend::open([this](std::string_view path) { return serve(path); });
    ASSERT_TRUE(backend);
    backend_ = backend.get();
    app_ =
        std::make_unique<tk::App>(tk::AppContext{"app.velk.gtk-test", "Velk", "0.0.0", {}, rules}, std::move(backend));
    app_->set_dispatcher([seen = seen_](tk::App& app, tk::Invoke& call, tk::Reply& reply) {
      {
        std::lock_guard lock(seen->mu);
        seen->calls.emplace_back(call.name, call.page_url);
      }
      if (call.name == "echo") {
        reply(tk::Response(call.payload));
      } else if (call.name == "fail") {
        reply(velk::Err{"it failed"});
      } else if (call.name == "hold") {
        std::lock_guard lock(seen->mu);
        seen->held.push_back(std::move(reply));
      } else if (call.name == "bytes") {
        reply(tk::Response::raw(call.bytes.value_or("")));
      } else if (call.name == "later") {
        // Answered from a worker thread.
        app.runtime().spawn(tk::Job{[r = std::move(reply), p = call.payload]() mutable { r(tk::Response(p)); }, {}});
      } else {
        return false;
      }
      return true;
    });
  }

  void TearDown() override {
    open_slow_gate();
    app_.reset();
    if (server_) server_->stop();
  }

  // "/slow" is answered only once the test opens the gate (or the test is
  // over), however long the test's own steps take.
  void open_slow_gate() { set_slow_gate(true); }
  void close_slow_gate() { set_slow_gate(false); }
  void set_slow_gate(bool open) {
    std::lock_guard lock(pages_mu_);
    slow_open_ = open;
    slow_cv_.notify_all();
  }

  // The test's own pages, else the program's, as both servers answer them.
  std::optional<tk::Page> serve(std::string_view path) {
    {
      std::unique_lock lock(pages_mu_);
      auto it = pages_.find(std::string(path));
      if (it != pages_.end()) {
        if (path == "/slow") slow_cv_.wait_for(lock, std::chrono::seconds(120), [this] { return slow_open_; });
        return it->second;
      }
    }
    return tk::lookup_page(manifest::page_table(), path, manifest::kContentSecurityPolicy);
  }

  void page(const std::string& path, std::string body, std::optional<std::string> policy = std::nullopt,
            std::string mime = "text/html") {
    std::lock_guard lock(pages_mu_);
    pages_[path] = tk::Page{std::move(body), std::move(mime), std::move(policy)};
  }

  std::string local(const std::string& path) const { return "http://localhost:" + std::to_string(port_) + path; }
  std::string numeric(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // A window "main" showing `url`, loaded.
  WebKitWebView* open(const std::string& url, const std::string& label = "main") {
    tk::WindowConfig w = testing_support::window(label, true);
    w.url = url;
    w.focused = false;
    EXPECT_TRUE(app_->create_window(w).ok());
    WebKitWebView* view = backend_->web_view(label);
    EXPECT_TRUE(gtk_support::wait_loaded(view, url)) << url;
    return view;
  }

  uint16_t port_ = 0;
  std::unique_ptr<tk::PageServer> server_;
  std::mutex pages_mu_;
  std::condition_variable slow_cv_;
  bool slow_open_ = false;
  std::map<std::string, tk::Page> pages_;
  tk::GtkBackend* backend_ = nullptr;
  std::unique_ptr<tk::App> app_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

}  // namespace gtk_support
