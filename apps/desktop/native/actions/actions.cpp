/*
 * Carries out desktop requests by checking the input and then running a system tool such as open,
 * osascript, screencapture, shortcuts or mdfind through run() with an argument list and a time
 * limit. Callers of run() tell two failures apart: no result at all, and a run that finished
 * without success. What is left becomes a sentence, a list or Base64 text. User text reaches the
 * scripts as arguments and not as script source. The screen picture and a shortcut's files pass
 * through a fresh scratch folder, removed before the answer is given. No state is kept between
 * calls.
 */
#include "actions/actions.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "common/programs.h"
#include "common/spotlight.h"
#include "platform/permissions.h"
#include "platform/run.h"
#include "platform/screens.h"
#include "util/base64.h"
#include "util/errors.h"
#include "util/lower_case.h"
#include "util/text.h"
#include "util/url.h"

namespace actions {

namespace {

using namespace std::chrono_literals;
namespace text = velk::text;

constexpr auto kOpenLimit = 5s;

// Covers C0 with DEL and also C1, so U+0085 counts as well as a line feed.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Goes scalar by scalar, because a byte inside a longer character can look like a control: "Å" is
// C3 85 in UTF-8, and its second byte alone would pass for U+0085. An empty string gives false.
bool holds(std::string_view s, bool (*test)(char32_t)) {
  for (size_t i = 0; i < s.size();) {
    const auto [c, n] = text::scalar_at(s, i);
    if (test(c)) return true;
    i += n;
  }
  return false;
}

// What a finished run of /usr/bin/open answers: `ok` when it succeeded, else
// its error output clipped.
velk::Result<std::string> opened(const velk::Result<Ran>& ran, std::string ok) {
  // A run without a result has no output to clip, so its own error is passed on.
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) return velk::Err{clip(ran.value().err, 200)};
  return ok;
}

// Nearest whole number, halves away from zero, saturated; NaN gives 0.
int64_t whole(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bound is 2^63, which a double holds exactly, while 2^63 - 1 it does not; hence >= here.
  // Below, -2^63 is itself a valid int64_t, so only smaller values saturate.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// The file read whole through a descriptor that follows no link at its end;
// nothing when it cannot be read.
std::optional<std::string> read_no_follow(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the name turns out to be a pipe without a writer.
  // O_NOFOLLOW covers the last component only; links in the folders above are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Set only at end of file, so a read that fails half-way gives nothing instead of a cut-off
  // text, while an empty file gives an empty string.
  std::optional<std::string> out;
  // Asked of the open descriptor and not of the path, so the file examined is the file read.
  // Folders, pipes and devices give nothing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    std::array<char, 65536> buf{};
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(data);
        break;
      }
      data.append(buf.data(), static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Only an absolute TMPDIR counts; unset, empty or relative falls back to "/tmp". Trailing slashes
// go so that callers can append "/name": "/var/tmp//" becomes "/var/tmp", and a lone "/" stays.
std::string temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// A clock set before 1970 gives 0, since a negative count would wrap to a huge number. The value
// only goes into scratch file names.
uint64_t nanos_since_1970() {
  const auto n =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

}  // namespace

// Returns the parser's serialisation and not the input, so the text that was checked is the text
// that gets opened.
std::optional<std::string> valid_link(std::string_view in) {
  const std::string_view link = text::trim(in);
  if (link.size() > 4096) return std::nullopt;
  if (holds(link, is_control) || holds(link, text::is_white_space)) return std::nullopt;
  auto url = velk::url::parse(link);
  if (!url) return std::nullopt;
  const auto& u = url.value();
  // Only these three schemes pass; a file: link, for one, gives nothing. The host is asked for on
  // web links alone, because a mailto link has none.
  if ((u.scheme == "http" || u.scheme == "https") && u.host && !u.host->empty()) return u.href();
  if (u.scheme == "mailto") return u.href();
  return std::nullopt;
}

// The second trim is for names such as "Notes .app", which is "Notes " once the ending is gone.
// ".app" alone ends up empty and is refused by the count.
std::optional<std::string> valid_app_name(std::string_view in) {
  std::string_view name = text::trim(in);
  while (name.ends_with(".app")) name.remove_suffix(4);
  name = text::trim(name);
  const size_t count = text::scalar_count(name);
  if (count == 0 || count > 80) return std::nullopt;
  // front() needs a non-empty name, which the count test above has settled. A "/" would make the
  // name a path.
  if (name.find('/') != std::string_view::npos || name.front() == '.' || holds(name, is_control)) return std::nullopt;
  return std::string(name);
}

// The limit is in bytes, which here equals characters because only ASCII passes. The empty test
// must stay ahead of front().
std::optional<std::string> valid_bundle_id(std::string_view in) {
  const std::string_view id = text::trim(in);
  if (id.empty() || id.size() >= 256 || id.front() == '-' || id.front() == '.') return std::nullopt;
  for (const char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

bool runs_when_opened(std::string_view path) {
  static constexpr std::string_view kRunning[] = {
      "app",      "command",  "tool",    "sh",   "zsh",   "bash",         "csh",          "fish",   "pkg",   "mpkg",
      "terminal", "workflow", "action",  "scpt", "scptd", "applescript",  "jar",          "py",     "rb",    "pl",
      "php",      "js",       "bin",     "exe",  "dmg",   "prefpane",     "kext",         "plugin", "saver", "shortcut",
      "webloc",   "inetloc",  "fileloc", "url",  "osax",  "mobileconfig", "configprofile"};
  // Only the last component counts, so the dot in "/a.app/readme" is no extension. A path ending
  // in "/" would give false; mac_open_file passes a canonical path, which has no such ending.
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  // A name whose only dot comes first, like ".sh", is a hidden file without an extension.
  // "a.tar.SH" is judged by "sh".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = text::lower_case(last.substr(dot + 1));
  for (const auto word : kRunning)
    if (ext == word) return true;
  return false;
}

velk::Result<std::string> mac_open_url(std::string url) {
  const auto link = valid_link(url);
  if (!link) return velk::Err{"Only web links and email drafts can be opened."};
  return opened(run(programs::open(), {*link}, kOpenLimit), "Opened.");
}

// Tries the bundle id first and the name second. The name must be valid even when an id is given,
// because it is the fallback and appears in the answer.
velk::Result<std::string> mac_open_app(std::string name_in, std::optional<std::string> bundle_in) {
  const auto name = valid_app_name(name_in);
  if (!name) return velk::Err{"That is not an app name."};
  const std::string answer = "Opened " + *name + ".";
  // An id that fails validation is skipped and not refused, so the call goes on by name.
  if (const auto id = bundle_in ? valid_bundle_id(*bundle_in) : std::nullopt) {
    auto by_id = run(programs::open(), {"-b", *id}, kOpenLimit);
    // No result from run() ends the call; only a run that finished without success, as for an
    // unknown id, goes on to the name. The two runs can thus take up to two limits.
    if (!by_id) return velk::Err{by_id.error()};
    if (by_id.value().ok) return answer;
  }
  auto by_name = run(programs::open(), {"-a", *name}, kOpenLimit);
  if (!by_name) return velk::Err{by_name.error()};
  if (!by_name.value().ok) return velk::Err{"There is no app called " + *name + " on this Mac."};
  return answer;
}

velk::Result<std::string> mac_open_file(std::string path, bool reveal) {
  auto home = actions::home();
  if (!home) return velk::Err{home.error()};
  std::error_code ec;
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return velk::Err{"That file is not there any more."};
  // Resolves links and ".." and fails when the file does not exist. A link in the home folder that
  // points elsewhere is therefore judged by its target.
  const auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(trimmed)), ec);
  if (ec) return velk::Err{"That file is not there any more."};
  const std::filesystem::path home_path(home.value());
  // Compares whole components, not text: with home "/Users/ann", "/Users/ann/a.txt" passes but
  // "/Users/annex/a.txt" does not, though it begins with the same letters. The home folder itself
  // passes.
  auto h = home_path.begin();
  auto c = canonical.begin();
  for (; h != home_path.end(); ++h, ++c) {
    if (h->empty() && std::next(h) == home_path.end()) break;  // a trailing "/" of HOME
    if (c == canonical.end() || *h != *c) return velk::Err{"Velk only opens files in your home folder."};
  }
  const std::string shown = text::utf8_lossy(canonical.native());
  // The extension is taken from the resolved path, so a link "notes.txt" that leads to "run.sh" is
  // shown in Finder and not opened.
  if (reveal || runs_when_opened(canonical.native())) {
    auto ran = run(programs::open(), {"-R", shown}, kOpenLimit);
    if (!ran) return velk::Err{ran.error()};
    return std::string(reveal ? "Showed it in Finder."
                              : "That file runs something, so Velk showed it in Finder instead of opening it.");
  }
  return opened(run(programs::open(), {shown}, kOpenLimit), "Opened.");
}

velk::Result<std::string> mac_capture_screen() {
  if (!platform::screen_capture_preflight()) {
    (void)platform::screen_capture_request();
    // A fixed word and not a sentence, given after the permission has been asked for. This call
    // does not wait for the user's decision or try again.
    return velk::Err{"screen-recording"};
  }
  const auto bounds = platform::display_under_pointer();
  if (!bounds) return velk::Err{"There is no display."};
  // A display of 1920 by 1080 to the left of the main one gives "-R-1920,0,1920,1080"; negative
  // origins are normal. whole() keeps fractions out of the argument.
  const std::string rect = "-R" + std::to_string(whole(bounds->x)) + "," + std::to_string(whole(bounds->y)) + "," +
                           std::to_string(whole(bounds->width)) + "," + std::to_string(whole(bounds->height));
  // The picture goes into a folder of our own: the temporary folder may be
  // shared, and a name planted there beforehand must not be written through.
  std::string folder = temporary_folder() + "/velkos-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp replaces the X letters in place, so `folder` holds the real name only from here on.
  // The new folder is open to this user alone.
  if (::mkdtemp(folder.data()) == nullptr) return velk::Err{"The screen could not be read."};
  const std::string file =
      folder + "/velkos-look-" + std::to_string(::getpid()) + "-" + std::to_string(nanos_since_1970()) + ".jpg";
  auto ran = run(programs::screencapture(), {"-x", "-t", "jpg", rect, text::utf8_lossy(file)}, kOpenLimit);
  // The picture is read before its file is deleted, and the folder goes before any result is
  // examined, so the returns below need no clean-up of their own.
  const auto bytes = read_no_follow(file);
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());
  if (!ran) return velk::Err{ran.error()};
  // A readable file is what counts as success here. Without one, the tool's own error text is
  // preferred to the general sentence.
  if (!bytes) {
    if (!ran.value().err.empty()) return velk::Err{clip(ran.value().err, 200)};
    return velk::Err{"The screen could not be read."};
  }
  return velk::base64(*bytes);
}

velk::Result<std::string> mac_set_volume(std::optional<uint8_t> percent, std::optional<bool> muted) {
  std::vector<std::string> args;
  // A percent above 100, up to the type's 255, counts as 100. Without a percent, p is a filler
  // that is not used.
  const unsigned p = percent ? std::min<unsigned>(*percent, 100) : 0;
  // Both settings go into one run, as each "-e" adds a line to the same script: 30 and false give
  // "set volume output volume 30" followed by "set volume output muted false".
  if (percent) args.insert(args.end(), {"-e", "set volume output volume " + std::to_string(p)});
  if (muted) args.insert(args.end(), {"-e", std::string("set volume output muted ") + (*muted ? "true" : "false")});
  if (args.empty()) return velk::Err{"Say how loud."};
  auto ran = run(programs::osascript(), args, kOpenLimit);
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) return velk::Err{clip(ran.value().err, 200)};
  // Muting wins the wording even when a level was set too. 30 with false answers "Volume at 30%.",
  // which leaves "Unmuted." for false without a percent.
  if (muted && *muted) return std::string("Muted.");
  if (percent) return "Volume at " + std::to_string(p) + "%.";
  return std::string("Unmuted.");
}

}  // namespace actions

namespace actions {

namespace {

// Prints one line per phone number or e-mail address: name, tab, value, tab, label. contacts()
// parses exactly this, so change both together. The name comes in as an argument, so quotes in it
// cannot end a string in the script.
constexpr std::string_view kContactsScript =
    "on run argv\n"
    "  set wanted to item 1 of argv\n"
    "  set found to \"\"\n"
    "  tell application \"Contacts\"\n"
    "    repeat with somebody in (people whose name contains wanted)\n"
    "      set who to name of somebody\n"
    "      repeat with entry in phones of somebody\n"
    "        set found to found & who & tab & (value of entry) & tab & (label of entry) & linefeed\n"
    "      end repeat\n"
    "      repeat with entry in emails of somebody\n"
    "        set found to found & who & tab & (value of entry) & tab & (label of entry) & linefeed\n"
    "      end repeat\n"
    "    end repeat\n"
    "  end tell\n"
    "  return found\n"
    "end run";

// An error in the try block, whether in finding the iMessage account or in sending, leads to the
// SMS account. A failure there is not caught, so the script itself fails and script_failure()
// words the answer.
constexpr std::string_view kMessagesScript =
    "on run argv\n"
    "  set theHandle to item 1 of argv\n"
    "  set theText to item 2 of argv\n"
    "  tell application \"Messages\"\n"
    "    try\n"
    "      set theService to 1st account whose service type = iMessage\n"
    "      send theText to participant theHandle of theService\n"
    "    on error\n"
    "      set theService to 1st account whose service type = SMS\n"
    "      send theText to participant theHandle of theService\n"
    "    end try\n"
    "  end tell\n"
    "  return \"sent\"\n"
    "end run";

// The argument is HTML and must already be escaped, as note_html() does.
constexpr std::string_view kNotesScript =
    "on run argv\n"
    "  set theBody to item 1 of argv\n"
    "  tell application \"Notes\"\n"
    "    make new note at (default folder of default account) with properties {body:theBody}\n"
    "  end tell\n"
    "  return \"ok\"\n"
    "end run";

// Longer than the limit for open, as the script may first have to start its app.
constexpr auto kScriptLimit = 20s;

// The lines of a text split at line feeds, a carriage return before one going
// with it; a line feed at the end starts no last line.
std::vector<std::string_view> lines_of(std::string_view s) {
  // "a\r\n\nb\n" gives "a", "" and "b"; the blank line is kept, and note_html() relies on that.
  // The views point into `s`, which must outlive them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < s.size()) {
    const size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) {
      // A rest without a line feed is taken as it stands, with any carriage return at its end.
      lines.push_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// What a failed script comes to: the app's refusal word, else its error
// output clipped.
velk::Err script_failure(const Ran& ran, std::string_view app) {
  // Either mark is enough, the number or the English words. The caller then gets a word to
  // recognise, such as "automation:Notes", in place of the error output.
  if (ran.err.find("-1743") != std::string::npos || ran.err.find("Not authorized") != std::string::npos)
    return velk::Err{"automation:" + std::string(app)};
  return velk::Err{clip(ran.err, 200)};
}

bool only_white_space(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

void to_json(tk::Json& j, const Contact& c) {
  j = tk::Json::object();
  j["name"] = c.name;
  j["handle"] = c.handle;
  j["label"] = c.label;
}

// "_$!<Mobile>!$_" becomes "Mobile"; a label without the wrapping is only trimmed.
std::string plain_label(std::string_view label) {
  std::string_view l = text::trim(label);
  while (l.starts_with("_$!<")) l.remove_prefix(4);
  while (l.ends_with(">!$_")) l.remove_suffix(4);
  return std::string(l);
}

std::optional<std::string> valid_handle(std::string_view in) {
  const std::string_view h = text::trim(in);
  if (h.empty()) return std::nullopt;
  size_t digits = 0;
  bool phone = true;
  for (const char c : h) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c != ' ' && c != '+' && c != '-' && c != '(' && c != ')' && c != '.') {
      phone = false;
    }
  }
  phone = phone && digits >= 3;
  // A phone number may hold spaces, an address may not.
  const bool address = std::count(h.begin(), h.end(), '@') == 1 && !holds(h, text::is_white_space);
  if (!phone && !address) return std::nullopt;
  // The handle is the first argument after the script, where osascript could take a leading "-"
  // for an option.
  if (h.size() > 120 || h.front() == '-') return std::nullopt;
  return std::string(h);
}

std::vector<Contact> contacts(std::string_view out) {
  std::vector<Contact> found;
  for (const auto line : lines_of(out)) {
    // Counts accepted contacts, not lines, so skipped lines do not use up the limit.
    if (found.size() == 8) break;
    const size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) continue;
    const size_t tab2 = line.find('\t', tab1 + 1);
    const std::string_view name = text::trim(line.substr(0, tab1));
    // Without a second tab the rest of the line is the handle and the label stays empty. Anything
    // after a third tab is ignored.
    const std::string_view handle =
        text::trim(line.substr(tab1 + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab1 - 1));
    std::string_view label;
    if (tab2 != std::string_view::npos) {
      const size_t tab3 = line.find('\t', tab2 + 1);
      label = line.substr(tab2 + 1, tab3 == std::string_view::npos ? std::string_view::npos : tab3 - tab2 - 1);
    }
    if (name.empty() || handle.empty()) continue;
    found.push_back({std::string(name), std::string(handle), plain_label(label)});
  }
  return found;
}

velk::Result<std::vector<Contact>> mac_find_contact(std::string name_in) {
  const std::string_view name = text::trim(name_in);
  // The leading "-" is refused for the same reason as in valid_handle(): the name is the script's
  // first argument.
  if (name.empty() || name.front() == '-' || text::scalar_count(name) > 80 || holds(name, is_control))
    return velk::Err{"Say whose details to look up."};
  auto ran = run(programs::osascript(), {"-e", std::string(kContactsScript), std::string(name)}, kScriptLimit);
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) return script_failure(ran.value(), "Contacts");
  // A name nobody has is no error: the script succeeds with no usable lines and the list is empty.
  return contacts(ran.value().out);
}

velk::Result<std::string> mac_send_message(std::string to, std::string text_in) {
  const auto handle = valid_handle(to);
  if (!handle) return velk::Err{"Messages needs a phone number or an email address."};
  const std::string_view message = text::trim(text_in);
  if (message.empty() || text::scalar_count(message) > 4000) return velk::Err{"There is nothing to send."};
  // The message may begin with "-", because it comes after the handle and option parsing has ended
  // by then.
  auto ran =
      run(programs::osascript(), {"-e", std::string(kMessagesScript), *handle, std::string(message)}, kScriptLimit);
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) return script_failure(ran.value(), "Messages");
  return "Sent to " + *handle + ".";
}

// Working byte by byte is enough for UTF-8: the four replaced characters are ASCII, and the bytes
// of longer characters are all 0x80 or above. One pass also keeps the "&" of a new entity from
// being escaped again.
std::string escape_html(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (const char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string note_html(std::string_view title, std::string_view body) {
  std::string html = "<div><h1>" + escape_html(text::trim(title)) + "</h1></div>";
  for (const auto line : lines_of(body)) {
    // A blank line gets a block holding just a line break, since an empty block takes up no height
    // and the gap would vanish.
    if (only_white_space(line)) {
      html += "<div><br></div>";
    } else {
      html += "<div>" + escape_html(line) + "</div>";
    }
  }
  return html;
}

velk::Result<std::string> mac_new_note(std::string title_in, std::string body) {
  const std::string_view title = text::trim(title_in);
  // Lengths are counted in characters before escaping, so the HTML passed on can be longer than
  // these limits.
  if (title.empty() || text::scalar_count(title) > 200 || text::scalar_count(body) > 20000)
    return velk::Err{"A note needs a short title and at most a few pages."};
  auto ran = run(programs::osascript(), {"-e", std::string(kNotesScript), note_html(title, body)}, kScriptLimit);
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) return script_failure(ran.value(), "Notes");
  return "Saved \u201C" + std::string(title) + "\u201D in Notes.";
}

}  // namespace actions

namespace actions {

namespace {

constexpr auto kListLimit = 5s;
// How long a shortcut takes depends on its own steps, so it gets far more time than the listing.
constexpr auto kShortcutLimit = 60s;

// A folder of our own in the temporary folder, for a call's scratch files.
velk::Result<std::string> scratch_folder() {
  // The caller owns the folder and has to empty and remove it.
  std::string folder = temporary_folder() + "/velkos-" + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return velk::Err{velk::errno_text(errno)};
  return folder;
}

// Writes a new file (never one that is there, never through a link), 0600.
velk::Result<void> write_new(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return velk::Err{velk::errno_text(errno)};
  // write may take only part of the data, so the view shrinks by what was taken until nothing is
  // left. Empty data leaves an empty file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return velk::Err{velk::errno_text(e)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that came late, so its result decides too.
  if (::close(fd) != 0) return velk::Err{velk::errno_text(errno)};
  return {};
}

}  // namespace

velk::Result<std::vector<std::string>> mac_list_shortcuts() {
  auto ran = run(programs::shortcuts(), {"list"}, kListLimit);
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) return velk::Err{clip(ran.value().err, 200)};
  std::vector<std::string> names;
  for (const auto line : lines_of(ran.value().out)) {
    // Blank lines are not in this count, as only kept names are added.
    if (names.size() == 300) break;
    const auto name = text::trim(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

velk::Result<std::string> mac_run_shortcut(std::string name_in, std::optional<std::string> input) {
  // The list is read afresh so that the name passed to "run" is one the tool itself gave:
  // "morning" runs the shortcut listed as "Morning". When two names differ only in case, the first
  // listed wins.
  auto listing = run(programs::shortcuts(), {"list"}, kListLimit);
  if (!listing) return velk::Err{listing.error()};
  const std::string_view given = text::trim(name_in);
  const std::string wanted = text::lower_case(given);
  std::optional<std::string> name;
  for (const auto line : lines_of(listing.value().out)) {
    const auto listed = text::trim(line);
    if (text::lower_case(listed) == wanted) {
      name = std::string(listed);
      break;
    }
  }
  if (!name) return velk::Err{"There is no Shortcut called " + std::string(given) + "."};

  auto folder = scratch_folder();
  if (!folder) return velk::Err{folder.error()};
  const std::string nanos = std::to_string(nanos_since_1970());
  const std::string in_path = folder.value() + "/velkos-shortcut-in-" + nanos + ".txt";
  const std::string out_path = folder.value() + "/velkos-shortcut-out-" + nanos + ".txt";
  // The files must go before the folder, since rmdir removes only an empty one. Either file may
  // not exist; that unlink then fails without effect.
  const auto clean_up = [&] {
    ::unlink(in_path.c_str());
    ::unlink(out_path.c_str());
    ::rmdir(folder.value().c_str());
  };
  std::vector<std::string> args = {"run", *name, "--output-path", text::utf8_lossy(out_path)};
  const std::string_view in_text = input ? text::trim(*input) : std::string_view();
  // Blank input counts as none, and the shortcut is then run without an input option.
  if (!in_text.empty()) {
    if (auto written = write_new(in_path, in_text); !written) {
      clean_up();
      return velk::Err{written.error()};
    }
    args.insert(args.end(), {"--input-path", text::utf8_lossy(in_path)});
  }
  auto ran = run(programs::shortcuts(), args, kShortcutLimit);
  // A shortcut that returns nothing may leave no file; that counts as empty output and not as a
  // failure.
  std::string output = read_no_follow(out_path).value_or("");
  // utf8_lossy changes only text that is not valid UTF-8, so a difference means the result is
  // something else, such as a picture, and it is left out of the answer.
  if (text::utf8_lossy(output) != output) output.clear();
  // Must follow the reading above and precede the returns below.
  clean_up();
  if (!ran) return velk::Err{ran.error()};
  if (!ran.value().ok) return velk::Err{clip(ran.value().err, 300)};
  const std::string shown = clip(output, 4000);
  if (shown.empty()) return "Ran " + *name + ".";
  return "Ran " + *name + ". It returned: " + shown;
}

}  // namespace actions

namespace actions {

namespace {

constexpr auto kSearchLimit = 4s;
// Well above the 20 files a caller can get, because this cut falls before the sort by date: a low
// number would lose new files that Spotlight lists late.
constexpr size_t kPerSearch = 200;

// The path's components below `home`, or nothing when it is not inside.
std::optional<std::filesystem::path> below(const std::filesystem::path& path, const std::filesystem::path& home) {
  // With home "/Users/ann/", "/Users/ann/docs/a.txt" gives "docs/a.txt", the home folder itself
  // gives an empty path, and "/Users/annex/x" gives nothing. Works on the text alone: no link or
  // ".." is resolved.
  auto h = home.begin();
  auto p = path.begin();
  for (; h != home.end(); ++h) {
    if (h->empty()) continue;  // a trailing "/"
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *h != *p) return std::nullopt;
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

// 1700 s and 250000000 ns give 1700 * 1000 + 250 = 1700250. Times before 1970 give 0, as the
// result is unsigned.
uint64_t millis_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// One search's output: accepted lines (at most 200), described, newest first.
std::vector<FoundFile> collect(std::string_view out, const std::filesystem::path& home,
                               std::set<std::string, std::less<>>& seen) {
  std::vector<std::string_view> accepted;
  for (const auto line : spotlight_lines(out)) {
    if (accepted.size() == kPerSearch) break;
    // The order matters: only paths worth showing enter `seen`. emplace reports false for a path
    // already there, and since both searches share the set, a file found by name is not repeated
    // among the content matches.
    if (!worth_showing(line, home) || !seen.emplace(line).second) continue;
    accepted.push_back(line);
  }
  std::vector<FoundFile> files;
  // Only accepted lines cost a stat call. A file that has vanished since it was indexed is dropped
  // here.
  for (const auto line : accepted)
    if (auto f = describe_file(line, home)) files.push_back(std::move(*f));
  // Stable, so files with equal times keep Spotlight's order.
  std::stable_sort(files.begin(), files.end(),
                   [](const FoundFile& a, const FoundFile& b) { return a.modified > b.modified; });
  return files;
}

}  // namespace

void to_json(tk::Json& j, const FoundFile& f) {
  j = tk::Json::object();
  j["name"] = f.name;
  j["path"] = f.path;
  j["folder"] = f.folder;
  j["modified"] = f.modified;
  j["kind"] = f.kind;
}

// Unlike lines_of(), this also drops a carriage return from a last line without a line feed. The
// views point into `out`.
std::vector<std::string_view> spotlight_lines(std::string_view out) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    const size_t lf = out.find('\n');
    std::string_view line = out.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    out.remove_prefix(lf + 1);
  }
  return lines;
}

bool worth_showing(std::string_view path, const std::filesystem::path& home) {
  const auto rest = below(std::filesystem::path(std::string(path)), home);
  if (!rest) return false;
  bool first = true;
  for (const auto& part : *rest) {
    const std::string c = text::utf8_lossy(part.native());
    // Applies to the first component only: "Library/x" is refused, "Documents/Library/x" is not.
    if (first && c == "Library") return false;
    first = false;
    // Tests folders and the last component alike, so an app bundle is refused along with what lies
    // inside it. The dot test also refuses "..", which below() leaves unresolved.
    if (c.starts_with('.') || c == "node_modules" || c == "__pycache__" || c.ends_with(".app") ||
        c.ends_with(".photoslibrary"))
      return false;
  }
  return true;
}

std::optional<FoundFile> describe_file(std::string_view path_text, const std::filesystem::path& home) {
  const std::string raw(path_text);
  struct stat st {};
  // stat follows links, so date and kind are the target's while the name is the link's own. A link
  // that leads nowhere gives nothing.
  if (::stat(raw.c_str(), &st) != 0) return std::nullopt;
  const std::filesystem::path path(raw);
  const auto last = path.filename();
  if (last.empty() || last == "..") return std::nullopt;
  FoundFile f;
  f.name = text::utf8_lossy(last.native());
  f.path = text::utf8_lossy(raw);
  if (path.has_parent_path() && path.parent_path() != path) {
    const auto parent = path.parent_path();
    // With home "/Users/ann", "/Users/ann/Documents/a.pdf" shows "~/Documents" and
    // "/Users/ann/a.pdf" shows "~". A parent outside the home folder is shown in full.
    if (const auto rest = below(parent, home)) {
      f.folder = rest->empty() ? "~" : "~/" + text::utf8_lossy(rest->native());
    } else {
      f.folder = text::utf8_lossy(parent.native());
    }
  }
  f.modified = millis_of(st);
  if (S_ISDIR(st.st_mode)) {
    f.kind = "folder";
  } else {
    const size_t dot = f.name.rfind('.');
    // "A.TAR.GZ" gives "gz"; "README" and ".profile" give "file", since a dot in first place
    // starts no extension.
    f.kind = dot == std::string::npos || dot == 0 ? "file" : text::lower_case(std::string_view(f.name).substr(dot + 1));
  }
  return f;
}

velk::Result<std::vector<FoundFile>> mac_find_files(std::string query_in, std::optional<size_t> limit_in) {
  const std::string query(text::trim(query_in));
  if (query.empty() || text::scalar_count(query) > 200 || holds(query, is_control))
    return velk::Err{"Say what to look for in a few words."};
  // 0 becomes 1, 50 becomes 20, and no limit means 8.
  const size_t limit = std::clamp<size_t>(limit_in.value_or(8), 1, 20);
  auto home_text = actions::home();
  if (!home_text) return velk::Err{home_text.error()};
  const std::filesystem::path home_path(home_text.value());
  const std::string home_arg = text::utf8_lossy(home_text.value());

  // Two layers: an empty optional means the thread ended in an exception, a Result with an error
  // means run() gave no result.
  std::optional<velk::Result<Ran>> by_name;
  // The name search runs beside the content search below, so the wait is about one limit and not
  // two. by_name is captured by reference: it must not be read or go out of scope before the join.
  std::thread name_search([&by_name, home_arg, query] {
    try {
      by_name.emplace(run(programs::mdfind(), spotlight::named(home_arg, query), kSearchLimit));
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is turned into an
      // empty by_name.
      by_name.reset();
    }
  });
  // A query that begins with "-" would reach mdfind as an option: that run is
  // skipped and counts as a failed one.
  velk::Result<Ran> by_content = velk::Err{"skipped"};
  try {
    if (auto args = spotlight::matching(home_arg, query))
      by_content = run(programs::mdfind(), args.value(), kSearchLimit);
  } catch (...) {
    // Destroying a thread that was not joined ends the program, so the join must come before the
    // exception travels on.
    name_search.join();
    throw;
  }
  name_search.join();
  if (!by_name) return velk::Err{"the file search stopped"};
  // One search with a result is enough; the other then adds nothing.
  if (!*by_name && !by_content) return velk::Err{"Spotlight did not answer."};

  std::set<std::string, std::less<>> seen;
  // Name matches are collected first and so claim files that both searches found.
  auto found = *by_name ? collect(by_name->value().out, home_path, seen) : std::vector<FoundFile>{};
  if (by_content) {
    auto more = collect(by_content.value().out, home_path, seen);
    found.insert(found.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // Cut after joining the lists, so name matches have priority: with a limit of 8 and ten of them,
  // no content match is shown, however new.
  if (found.size() > limit) found.resize(limit);
  return found;
}

}  // namespace actions
