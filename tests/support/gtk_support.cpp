/*
 * Gives tests an X display and lets them drive GTK windows and WebKit pages from one thread. The
 * display comes first: one attempt per process finds or starts an X server, points the XDG folders
 * into a scratch folder and initialises GTK, and later calls get the stored outcome. After that,
 * waiting goes through a polling loop over the default GLib context, which is what lets
 * asynchronous script results and load changes arrive while a test blocks. The window queries
 * bypass GTK's own view and ask the X server through Xlib, so they need that display open.
 */
#include "gtk_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace gtk_support {
namespace {

std::string g_display;
// Stays -1 unless this process started a server itself, so a shared or inherited display is not
// killed at exit. It is a global because the exit handler can capture nothing.
pid_t g_xvfb = -1;

// Walks PATH by hand. An empty entry means the current folder, as in a shell: "/a::/b" tries
// /a/Xvfb, ./Xvfb, then /b/Xvfb. The <= in the loop lets a trailing colon count as such an entry
// too.
std::optional<std::string> find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string paths = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= paths.size()) {
    const size_t end = paths.find(':', start);
    const std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Xvfb picks a free display itself and writes its number to the pipe; it
// dies with this process.
std::optional<std::string> start_xvfb(const std::string& xvfb, std::string* why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return std::nullopt;
  }
  // Taken before the fork so that the child can compare. Had the parent died before prctl took
  // effect, no death signal would come, and the changed parent id is the only sign of it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 3);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(xvfb.c_str(), "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    *why = "could not start Xvfb";
    return std::nullopt;
  }
  // The parent's write end is closed by now, so a server that exits without writing gives end of
  // file here instead of blocking the read, and the number stays empty.
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    *why = "Xvfb gave no display number";
    return std::nullopt;
  }
  g_xvfb = pid;
  std::atexit([] {
    if (g_xvfb > 0) ::kill(g_xvfb, SIGTERM);
  });
  return ":" + number;
}

// The Xvfb that the test program's fixture started, if there is one.
std::optional<std::string> shared_display() {
  // The variable holds the path of a file, not a display. Its first word must start with a colon,
  // like ":99"; anything else counts as no shared server, and the caller goes on to look for Xvfb.
  const char* state = std::getenv("VELK_TEST_XVFB");
  if (!state || !*state) return std::nullopt;
  std::ifstream in(state);
  std::string display;
  if (!(in >> display) || display.empty() || display[0] != ':') return std::nullopt;
  return display;
}

}  // namespace

// The static initialiser runs once, so a failure is remembered and each later call returns the
// same reason. The environment must be set before gtk_init_check, since GTK reads it while
// starting.
std::optional<std::string> open_display() {
  static std::optional<std::string> failure = []() -> std::optional<std::string> {
    // Quiet and self-contained: no accessibility bus, no real session's data.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    const auto home = scratch_dir();
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);

    std::string why = "neither Xvfb nor DISPLAY is there (install xvfb and xauth)";
    if (auto shared = shared_display()) {
      ::setenv("DISPLAY", shared->c_str(), 1);
    } else if (auto xvfb = find_xvfb()) {
      // An Xvfb that is found but fails to start ends the attempt with its own reason; DISPLAY is
      // consulted only when no Xvfb is found.
      if (auto display = start_xvfb(*xvfb, &why)) {
        ::setenv("DISPLAY", display->c_str(), 1);
      } else {
        return why;
      }
    } else if (const char* d = std::getenv("DISPLAY"); !d || !*d) {
      return why;
    }
    g_display = std::getenv("DISPLAY");
    if (!gtk_init_check(nullptr, nullptr)) return "GTK could not open " + g_display;
    return std::nullopt;
  }();
  return failure;
}

std::string display_name() { return g_display; }

std::filesystem::path scratch_dir() {
  // Never destroyed: the exit handler still reads it.
  static const auto* dir = [] {
    // The process id keeps test programs that run side by side out of each other's folders.
    auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("velk-gtk-test-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*d);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return d;
  }();
  return *dir;
}

// Tests `done` before the first turn, so a condition that already holds dispatches nothing. Turns
// do not block, and the 1 ms sleep comes only when no source was ready. The limit is checked
// between turns, so a slow callback or a slow `done` can overrun it.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void pump_for(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  (void)pump_until([&] { return std::chrono::steady_clock::now() >= until; }, d + std::chrono::seconds(1));
}

velk::Result<tk::Json> run_js(WebKitWebView* view, const std::string& body, const tk::Json& args,
                              std::chrono::milliseconds limit) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
    std::string error;
  };
  auto* outcome = new Outcome;
  // Named values reach the function as its arguments, parsed from JSON text
  // in the page so that any value can be passed.
  std::string wrapped = "const __args = JSON.parse(__argsJson);\nreturn JSON.stringify(await (async (";
  std::string names, values;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += it.key();
    values += "__args[" + tk::Json(it.key()).dump() + "]";
  }
  wrapped += names + ") => {\n" + body + "\n})(" + values + ") ?? null);";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  const std::string args_json = args.dump();
  g_variant_builder_add(&builder, "{sv}", "__argsJson", g_variant_new_string(args_json.c_str()));
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            out->json = text;
            g_free(text);
          } else {
            out->error = "the script's answer was not JSON text";
          }
          g_object_unref(value);
        } else {
          out->error = error ? error->message : "no value";
        }
        if (error) g_error_free(error);
        out->done = true;
      },
      outcome);
  if (!pump_until([&] { return outcome->done; }, limit)) {
    // The callback still owns the outcome; it is left for it.
    return velk::Err{"the script did not finish in time"};
  }
  // The callback has run, so ownership of the outcome comes back here.
  std::unique_ptr<Outcome> owned(outcome);
  if (!owned->json) return velk::Err{owned->error};
  return tk::Json::parse(*owned->json);
}

bool wait_loaded(WebKitWebView* view, const std::string& uri, std::chrono::milliseconds limit) {
  // Right after a load is asked for, the view already reports the new address
  // while not yet loading; only the document itself says it is there.
  return pump_until(
      [&] {
        const char* now = webkit_web_view_get_uri(view);
        if (!now || uri != now || webkit_web_view_is_loading(view)) return false;
        auto here =
            run_js(view, "return location.href === uri && document.readyState === 'complete';", tk::Json{{"uri", uri}});
        return here.ok() && here.value() == true;
      },
      limit);
}

// The window must be realised, or there is no GdkWindow to ask. A missing property still reports
// Success but without data, which gives an empty list. At most 64 atoms are read.
std::vector<std::string> wm_state(GtkWindow* window) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  Display* dpy = GDK_WINDOW_XDISPLAY(g);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  if (XGetWindowProperty(dpy, GDK_WINDOW_XID(g), XInternAtom(dpy, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    for (unsigned long i = 0; i < count; ++i) {
      // Xlib hands over 32-bit property items as an array of longs, the width of Atom, whatever
      // their size on the wire.
      char* name = XGetAtomName(dpy, reinterpret_cast<Atom*>(data)[i]);
      out.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Box> input_shape(GtkWindow* window) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  // Sends requests GDK still has queued and waits for the server to handle them, so that a shape
  // set just before is the one read back.
  gdk_display_sync(gdk_window_get_display(g));
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(g), GDK_WINDOW_XID(g), ShapeInput, &count, &ordering);
  std::vector<Box> out;
  for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
  return out;
}

std::vector<std::string> shown_windows() {
  GdkDisplay* display = gdk_display_get_default();
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  // Windows of another program may go while they are looked at.
  gdk_x11_display_error_trap_push(display);
  // Takes the error trap off on every way out, the early return included.
  struct Pop {
    GdkDisplay* display;
    ~Pop() { gdk_x11_display_error_trap_pop_ignored(display); }
  } pop{display};
  XSync(dpy, False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<std::string> out;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    // Only direct children of the root are looked at, and those that are unmapped, already gone or
    // without a WM_NAME are skipped. An 800 by 600 window titled "Velk" is listed as "Velk
    // 800x600".
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    char* name = nullptr;
    if (!XFetchName(dpy, children[i], &name) || !name) continue;
    out.push_back(std::string(name) + " " + std::to_string(a.width) + "x" + std::to_string(a.height));
    XFree(name);
  }
  if (children) XFree(children);
  std::sort(out.begin(), out.end());
  return out;
}

// A rejected call is caught in the page and comes back as an ordinary value, so a test can inspect
// the error. Only a script that fails otherwise or runs out of time marks the test as failed, and
// the answer is then a default Json.
tk::Json invoke(WebKitWebView* view, const std::string& name, const tk::Json& args) {
  auto r = run_js(view,
                  "try { return {ok: true, value: await __velkBridge.invoke(name, args)}; }"
                  " catch (e) { return {ok: false, error: e}; }",
                  tk::Json{{"name", name}, {"args", args}});
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : tk::Json();
}

}  // namespace gtk_support
