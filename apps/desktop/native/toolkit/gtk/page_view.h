#pragma once
// One window with its web view, the page bridge that joins the view's top
// frame to the command path, and the delivery of events to the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/app.h"
#include "toolkit/gtk/host.h"

namespace tk::gtk {

class PageView {
 public:
  // Builds the window (hidden) and its web view in `context`, and starts
  // loading the configured page.
  PageView(std::shared_ptr<Host> host, WebKitWebContext* context, const WindowConfig& config);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }

  // The address of the page that runs in the view now: set when a load is
  // committed, so that a page still running while the next one loads is
  // judged by its own address. Empty before the first page and after the
  // view's web process died.
  const std::string& page() const { return page_; }

  // Hands an event to the page, when the page may hear events at all.
  void deliver(const std::string& event, const std::string& payload);

  // The kind of panel the window was made, if it was.
  std::optional<PanelClass> panel;

 private:
  static gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  void call(JSCValue* value, WebKitScriptMessageReply* reply);
  void window_event(const WindowEvent& event);

  std::shared_ptr<Host> host_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::string page_;
  std::shared_ptr<std::atomic<size_t>> waiting_ = std::make_shared<std::atomic<size_t>>(0);
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

}  // namespace tk::gtk
