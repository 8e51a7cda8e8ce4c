/*
 * Joins one GTK window and its web view to the app. Text posted to the script message handler
 * reaches `call`, which parses it, stamps it with the window's label and the committed address,
 * and passes it to App::invoke; a PendingCall keeps WebKit's reply object until an answer comes,
 * from whatever thread. Window signals go to App::window_event, and `deliver` carries events the
 * other way, into the page. Both directions hang on page_, which is filled on commit and emptied
 * when the web process ends: while it is empty, calls are refused and events dropped.
 */
#include "toolkit/gtk/page_view.h"

#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "toolkit/gtk/bridge.h"

namespace tk::gtk {
namespace {

// What keeps a page running at full speed while its window is hidden,
// covered or minimised.
constexpr std::array<const char*, 4> kBackgroundThrottling = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageDOMTimerThrottlingAutoIncreases",
    "HiddenPageCSSAnimationSuspension",
    "PageVisibilityBasedProcessSuppression",
};

void keep_running_in_background(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    for (const char* name : kBackgroundThrottling)
      if (id == name) webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// The source is copied into a string because WebKit wants NUL-terminated text. A null `world` puts
// the script among the page's own scripts, while a name puts it in an isolated world whose
// variables the page cannot see. Frames inside the page get neither.
WebKitUserScript* user_script(std::string_view source, const char* world) {
  const std::string text(source);
  return world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
               : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

// A GVariant text must be valid UTF-8 and holds no NUL.
GVariant* variant_text(const std::string& s) {
  // With -1 the text is read up to its first NUL, and bytes that are not UTF-8 become U+FFFD: the
  // bytes a, b, NUL, c arrive as "ab". The variant is returned floating, for the builder to take
  // over.
  gchar* valid = g_utf8_make_valid(s.c_str(), -1);
  GVariant* v = g_variant_new_string(valid);
  g_free(valid);
  return v;
}

// One call that waits for its answer. The answer goes back on the main
// thread, whichever thread gives it; a call whose answer is dropped unsent
// still gets one, so that no promise of the page waits for ever.
class PendingCall {
 public:
  // Takes its own references to the reply and the context, since the answer may come long after
  // the signal handler has returned. The counter is shared, not borrowed, so a call can finish
  // after its PageView is gone.
  PendingCall(std::shared_ptr<Host> host, WebKitScriptMessageReply* reply, JSCContext* context, std::string name,
              std::shared_ptr<std::atomic<size_t>> waiting)
      : host_(std::move(host)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        name_(std::move(name)),
        waiting_(std::move(waiting)) {
    ++*waiting_;
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Runs on whichever thread drops the last holder, so the sending goes through run_on_main. The
  // lambda carries the raw pointers and the counter by value, because this object no longer exists
  // when a queued callback runs.
  ~PendingCall() {
    if (!reply_) return;
    std::string text = bridge::answer_text(velk::Err{name_ + " failed"});
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    run_on_main(*host_, [reply, context, text = std::move(text), waiting = waiting_] {
      send(reply, context, text);
      --*waiting;
    });
  }

  // Main thread.
  void answer(const std::string& text) {
    // reply_ is null once an answer has been sent, which makes a second answer do nothing and
    // tells the destructor that nothing is owed. Each call therefore lowers the counter only once.
    if (!reply_) return;
    send(std::exchange(reply_, nullptr), std::exchange(context_, nullptr), text);
    --*waiting_;
  }

  const Host& host() const { return *host_; }

 private:
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  std::shared_ptr<Host> host_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string name_;
  std::shared_ptr<std::atomic<size_t>> waiting_;
};

// For calls turned down before a PendingCall exists: the reply is only borrowed from the signal,
// so no reference is dropped, and the waiting counter is left alone.
void answer_now(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

void delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A page that went away meanwhile, or never had the bridge, hears nothing.
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

}  // namespace

void run_on_main(const Host& host, velk::OnceFn<void()> work) {
  if (host.on_main_thread()) {
    work();
    return;
  }
  // The work moves to the heap because GLib carries a single pointer. The destroy notify frees it,
  // so it is released even when the source is removed without having run.
  auto* held = new velk::OnceFn<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<velk::OnceFn<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<velk::OnceFn<void()>*>(data); });
}

PageView::PageView(std::shared_ptr<Host> host, WebKitWebContext* context, const WindowConfig& config)
    : host_(std::move(host)), label_(config.label) {
  content_ = webkit_user_content_manager_new();
  // Connected before the handler exists, as WebKit asks, so that no call
  // slips by unanswered.
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + bridge::kHandler).c_str(),
                   G_CALLBACK(on_call), this);
  // Only scripts in the world kWorld can see the handler; the page's own scripts cannot post to it
  // directly.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge::kHandler, bridge::kWorld);
  WebKitUserScript* world = user_script(bridge::world_script(), bridge::kWorld);
  WebKitUserScript* page = user_script(bridge::page_script(), nullptr);
  webkit_user_content_manager_add_script(content_, world);
  webkit_user_content_manager_add_script(content_, page);
  webkit_user_script_unref(world);
  webkit_user_script_unref(page);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (!config.background_throttling) keep_running_in_background(settings);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_gone), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK keeps its own reference to a toplevel; this second one keeps the pointer valid after
  // gtk_widget_destroy.
  g_object_ref_sink(window_);
  gtk_window_set_title(window(), config.title.c_str());
  // lround goes to the nearest whole pixel, where a plain cast would cut off: 799.6 becomes 800,
  // not 799.
  gtk_window_set_default_size(window(), static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  gtk_window_set_resizable(window(), config.resizable);
  gtk_window_set_decorated(window(), config.decorations);
  gtk_window_set_focus_on_map(window(), config.focused);
  if (config.transparent) {
    // Only what the page draws shows; without a compositor the rest is black.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  // A window the person cannot resize takes its size from its content; the
  // view asks for exactly the window's (GTK would make it 200 wide else).
  if (!config.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(std::lround(config.width)),
                                static_cast<int>(std::lround(config.height)));
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_add_events(window_, GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

  // Comes last, so that the scripts, settings and signal handlers are in place before the first
  // page runs.
  webkit_web_view_load_uri(view_, config.url.c_str());
}

PageView::~PageView() {
  // Disconnecting comes first: destroying the window and the view can emit signals, and the
  // handlers would then use a half-destroyed object. The references held here keep all three
  // objects valid until the unrefs below. Calls still waiting are unaffected, as they hold Host
  // and the counter, not this view.
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(view_);
  g_object_unref(content_);
}

gboolean PageView::on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<PageView*>(self)->call(value, reply);
  return TRUE;
}

void PageView::call(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) {
    answer_now(reply, value, bridge::answer_text(velk::Err{"the call could not be read: it is not text"}));
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  auto request = bridge::read_request(raw ? std::string_view(raw) : std::string_view());
  g_free(raw);
  if (!request.ok()) {
    answer_now(reply, value, bridge::answer_text(velk::Err{request.error()}));
    return;
  }
  App* app = host_->app.load();
  // The page is the one the view holds, never what the page says it is.
  if (!app || page_.empty()) {
    answer_now(reply, value, bridge::answer_text(velk::Err{bridge::refusal(request.value().name)}));
    return;
  }
  // The count does not yet include this call: were the limit 4, a call that finds 3 waiting goes
  // through and makes it 4, and the next is refused until one is answered.
  if (waiting_->load() >= bridge::kMaxWaitingCalls) {
    answer_now(reply, value, bridge::answer_text(velk::Err{bridge::too_many(request.value().name)}));
    return;
  }

  Invoke invoke;
  invoke.name = std::move(request.value().name);
  invoke.payload = std::move(request.value().payload);
  invoke.repeated = std::move(request.value().repeated);
  invoke.bytes = std::move(request.value().bytes);
  invoke.label = label_;
  invoke.page_url = page_;
  auto pending = std::make_shared<PendingCall>(host_, reply, jsc_value_get_context(value), invoke.name, waiting_);
  Reply answer = [pending](Answer a) mutable {
    std::string text = bridge::answer_text(a);
    // Fetched before `pending` is moved into the lambda, which leaves the captured pointer empty.
    // The lambda then keeps the call, and through it the Host, alive until it has run.
    const Host& host = pending->host();
    run_on_main(host, [pending = std::move(pending), text = std::move(text)] { pending->answer(text); });
  };
  // An exception must not unwind through the C code that called on_call.
  try {
    app->invoke(std::move(invoke), std::move(answer));
  } catch (const std::exception&) {
    // The pending call answers for itself once dropped.
  }
}

void PageView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<PageView*>(self)->page_ = uri ? uri : "";
}

void PageView::on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  static_cast<PageView*>(self)->page_.clear();
}

void PageView::window_event(const WindowEvent& event) {
  if (App* app = host_->app.load()) app->window_event(label_, event);
}

gboolean PageView::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // No window is ever closed: the app's handler decides what a close means.
  static_cast<PageView*>(self)->window_event({WindowEvent::Kind::CloseRequested});
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;
}

gboolean PageView::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
  static_cast<PageView*>(self)->window_event({event->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Blurred});
  return FALSE;
}

gboolean PageView::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* me = static_cast<PageView*>(self);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(me->window(), &x, &y);
  gtk_window_get_size(me->window(), &width, &height);
  // A configure event comes for moves and resizes alike, so each pair is compared with the last
  // one seen. From the initial zeros, a first event at 0,0 with 800 by 600 reports Resized only.
  // The new values are stored before the app is told, so an event raised from its handler is
  // compared with the current state.
  if (x != me->x_ || y != me->y_) {
    me->x_ = x;
    me->y_ = y;
    WindowEvent moved{WindowEvent::Kind::Moved};
    moved.x = x;
    moved.y = y;
    me->window_event(moved);
  }
  if (width != me->width_ || height != me->height_) {
    me->width_ = width;
    me->height_ = height;
    WindowEvent resized{WindowEvent::Kind::Resized};
    resized.width = width;
    resized.height = height;
    me->window_event(resized);
  }
  return FALSE;
}

void PageView::deliver(const std::string& event, const std::string& payload) {
  App* app = host_->app.load();
  // A page may hear events exactly when it may listen for them.
  if (!app || !app->rules() || page_.empty()) return;
  if (!check_access(*app->rules(), bridge::kListenCommand, label_, page_)) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "event", variant_text(event));
  g_variant_builder_add(&args, "{sv}", "payload", variant_text(payload));
  // The address that the check above was made for goes along with the event, because the script
  // runs later, when the view may already hold another page.
  g_variant_builder_add(&args, "{sv}", "page", variant_text(page_));
  const std::string_view body = bridge::deliver_body();
  // Each dictionary key becomes a variable in the body. No user data is passed, so `delivered`
  // does not depend on this PageView still being there.
  webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&args), bridge::kWorld, nullptr, nullptr,
                                                 delivered, nullptr);
}

}  // namespace tk::gtk
