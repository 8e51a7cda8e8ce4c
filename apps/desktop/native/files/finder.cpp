/*
 * Lists the files selected in Finder, renames files, converts pictures with sips and merges PDFs.
 * Each job takes plain paths, splits them with files::names and works through a handle on the
 * folder that holds the file. New names come from tidy's free-name functions, and because a name
 * can be taken between look-up and use, the writing steps look again and retry. Renaming and
 * converting pass over items they can't use, while a merge stops at the first PDF that fails.
 */
#include "files/finder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>

#include "common/applescript.h"
#include "common/helpers.h"
#include "common/programs.h"
#include "common/sips.h"
#include "files/handed.h"
#include "files/names.h"
#include "files/reading.h"
#include "files/seam.h"
#include "files/tidy.h"
#include "platform/pdf.h"
#include "platform/run.h"
#include "util/fd.h"
#include "util/lower_case.h"
#include "util/text.h"

namespace finder {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxItems = 100;
// Counted in Unicode scalars, not bytes, so a name in a non-Latin script may take several times as
// many bytes.
constexpr size_t kPlainChars = 120;
constexpr int kTries = 10;
// Runs of sips again under the next free name, when the name it was given
// was taken before it wrote.
constexpr int kNameRetries = 3;

constexpr std::array<std::string_view, 10> kPictures = {"jpeg", "jpg", "png", "heic", "heif",
                                                        "tiff", "tif", "gif", "bmp",  "webp"};

// Puts one path on each line, which selection() splits again. Finder's POSIX path for a folder
// ends in "/", and selection() relies on that to tell folders from files.
constexpr std::string_view kSelectionScript =
    "tell application \"Finder\"\n"
    "    set picked to selection as alias list\n"
    "    set found to \"\"\n"
    "    repeat with one in picked\n"
    "        set found to found & POSIX path of one & linefeed\n"
    "    end repeat\n"
    "    return found\n"
    "end tell";

// The system calls take C strings, which end at the first NUL, so a path holding one would
// silently name a different file.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::string(name)).string();
}

std::string file_of(const std::string& path) {
  const auto last = files::names::last_component(path);
  return last ? velk::text::utf8_lossy(*last) : std::string();
}

// The O_PATH handle serves only as the base for calls relative to the folder; it can't be read or
// synced. Later steps stay with this same folder even if its path is changed meanwhile. A failure
// gives an empty Fd, which callers must test.
velk::Fd open_folder(const std::string& folder) {
  if (has_nul(folder)) return velk::Fd();
  return velk::Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

struct Format {
  std::string_view word, sips, ext;
};
// The word asked for, the name sips knows and the extension written can differ: "jpg" and "jpeg"
// both ask sips for "jpeg" and both end in ".jpg".
constexpr Format kFormats[] = {
    {"jpg", "jpeg", "jpg"},   {"jpeg", "jpeg", "jpg"},  {"png", "png", "png"},
    {"heic", "heic", "heic"}, {"tiff", "tiff", "tiff"},
};

// Writes `bytes` as a new file under the free variant of `wished` in
// `folder`; never replaces, and removes what it made when the write fails.
std::optional<std::string> write_new(int folder, const std::string& wished, const std::string& bytes) {
  // The name is looked up afresh on each round, since the one found before may have been taken by
  // the time the file is opened.
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const auto name = tidy::free_name_at(folder, wished);
    if (!name || has_nul(*name)) return std::nullopt;
    files::seam::before_write(folder, *name);
    // O_EXCL makes the open fail with EEXIST when the name exists, even as a dangling symlink.
    // That is what keeps another file from being overwritten; only this error leads to another
    // round.
    velk::Fd fd(::openat(folder, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than it was given, so the loop goes on from `done`. An
    // interrupted call is repeated, and a result of zero counts as failure so the loop can't spin.
    while (ok && done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ok = false;
      else
        done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd.get()) != 0) ok = false;
    // Some file systems report a failed write only at close, so its result counts too. The close
    // comes before the unlink and happens whether or not the write succeeded.
    if (fd.close() != 0) ok = false;
    if (!ok) {
      ::unlinkat(folder, name->c_str(), 0);
      return std::nullopt;
    }
    return name;
  }
  return std::nullopt;
}

}  // namespace

std::string extension(std::string_view path) {
  const auto last = files::names::last_component(path);
  if (!last) return {};
  const auto ext = files::names::split(*last).ext;
  return ext ? velk::text::lower_case(*ext) : std::string();
}

bool picture_extension(std::string_view ext) {
  return std::find(kPictures.begin(), kPictures.end(), ext) != kPictures.end();
}

void to_json(tk::Json& j, const Snippet& s) {
  j = tk::Json::object();
  j["kind"] = s.kind;
  j["text"] = s.text;
  j["picture"] = s.picture ? tk::Json(*s.picture) : tk::Json(nullptr);
}

velk::Result<std::vector<std::string>> selection() {
  auto ran = actions::run(actions::programs::osascript(), {"-e", std::string(kSelectionScript)}, 20s);
  if (!ran.ok()) return velk::Err{ran.error()};
  if (!ran.value().ok) {
    // A bare code word instead of a sentence, so the caller can tell a missing Automation
    // permission from other failures.
    if (actions::applescript::not_authorized(ran.value().err)) return velk::Err{"automation"};
    return velk::Err{actions::clip(ran.value().err, 200)};
  }
  std::vector<std::string> paths;
  std::string_view out = ran.value().out;
  // The limit counts the paths kept, not the lines read: folders that are skipped don't use up any
  // of the 100.
  while (!out.empty() && paths.size() < kMaxItems) {
    const size_t nl = out.find('\n');
    const std::string_view piece = velk::text::trim(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (piece.empty() || piece.ends_with('/')) continue;
    paths.emplace_back(piece);
  }
  return paths;
}

// Turns separators into "-" and drops control characters, so "a/b: c" becomes "a-b- c". Working by
// scalar keeps multi-byte characters whole.
std::optional<std::string> plain_name(std::string_view name) {
  std::string s;
  for (size_t i = 0; i < name.size();) {
    const auto [c, n] = velk::text::scalar_at(name, i);
    const std::string_view piece = name.substr(i, n);
    i += n;
    if (c == '/' || c == ':' || c == '\\')
      s += '-';
    else if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
      continue;
    else
      s += piece;
  }
  std::string_view v = velk::text::trim(s);
  while (v.starts_with('.')) v.remove_prefix(1);
  // Taking off leading dots can uncover spaces: ". x" becomes " x" here and then "x". The trim
  // after the cut below is needed as well, because the 120th character may be a space.
  v = velk::text::trim(v);
  v = velk::text::trim(velk::text::first_scalars(v, kPlainChars));
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// An entry that can't be renamed is left out without an error, so the answer may be shorter than
// the request. Callers must match results by the old path, not by position.
std::vector<Renamed> rename(const std::vector<Rename>& renames) {
  std::vector<Renamed> done;
  for (size_t i = 0; i < renames.size() && i < kMaxItems; ++i) {
    const Rename& r = renames[i];
    if (has_nul(r.path)) continue;
    const auto folder = files::names::parent(r.path);
    if (!folder) continue;
    const auto plain = plain_name(r.name);
    if (!plain) continue;
    struct stat st {};
    // lstat doesn't follow links, so a symlink is skipped like a folder, even when it points at a
    // regular file.
    if (::lstat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The dereference holds because parent() gave a folder, which it does only when the path has a
    // last component.
    const std::string current(*files::names::last_component(r.path));
    std::string wished = *plain;
    // The file keeps its own extension, in its own case: "Invoice" for "scan1.PDF" becomes
    // "Invoice.PDF".
    if (const auto ext = files::names::split(current).ext) wished += "." + velk::text::utf8_lossy(*ext);
    if (velk::text::utf8_lossy(current) == wished) continue;
    velk::Fd dir = open_folder(*folder);
    if (!dir) continue;
    const auto used = tidy::move_free(dir.get(), current, dir.get(), wished);
    if (!used) continue;
    done.push_back(Renamed{velk::text::utf8_lossy(r.path), velk::text::utf8_lossy(join(*folder, *used))});
  }
  return done;
}

// "/p/cat.png" with "jpg" and side 800 gives "cat 800px.jpg"; without a size it gives "cat.jpg".
std::string copy_name(std::string_view source, std::string_view ext, bool sized, uint32_t side) {
  const auto last = files::names::last_component(source);
  const std::string stem = last ? velk::text::utf8_lossy(files::names::split(*last).stem) : std::string();
  std::string name = stem;
  if (sized) name += " " + std::to_string(side) + "px";
  return name + "." + std::string(ext);
}

velk::Result<std::vector<std::string>> convert_images(const std::vector<std::string>& paths,
                                                      const std::optional<std::string>& format,
                                                      const std::optional<uint32_t>& max_side) {
  // Stays null when only a size was asked for, and each picture then keeps its own format. With
  // neither format nor size there would be nothing to do, so that is refused.
  const Format* chosen = nullptr;
  if (format) {
    for (const auto& f : kFormats)
      if (f.word == *format) chosen = &f;
    if (!chosen) return velk::Err{*format + " is not a picture format Velk makes."};
  } else if (!max_side) {
    return velk::Err{"Say a format or a size."};
  }
  const bool sized = max_side.has_value();
  // Out-of-range sizes are pulled in, not refused: 5 becomes 16 and 20000 becomes 16384. The file
  // name carries the adjusted number.
  const uint32_t side = sized ? std::clamp<uint32_t>(*max_side, 16, 16384) : 0;
  std::vector<std::string> made;
  for (size_t i = 0; i < paths.size() && i < kMaxItems; ++i) {
    const std::string& path = paths[i];
    const std::string ext = extension(path);
    const auto folder = files::names::parent(path);
    if (!picture_extension(ext) || !folder || has_nul(path)) continue;
    velk::Fd dir = open_folder(*folder);
    if (!dir) continue;
    const std::string wished = copy_name(path, chosen ? chosen->ext : ext, sized, side);
    std::vector<std::string> args;
    if (chosen) args.insert(args.end(), {"-s", "format", std::string(chosen->sips)});
    // -Z limits the longer side and keeps the proportions.
    if (sized) args.insert(args.end(), {"-Z", std::to_string(side)});
    args.push_back(files::names::argument(path));
    args.push_back("--out");
    // sips never replaces what is at --out: when another conversion took the
    // free name between its look-up and sips's write, the next one is tried.
    for (int run = 0; run <= kNameRetries; ++run) {
      const auto name = tidy::free_name_at(dir.get(), wished);
      if (!name) break;  // every numbered name taken: nothing may be replaced
      const std::string target = velk::text::utf8_lossy(join(*folder, *name));
      files::seam::before_write(dir.get(), *name);
      // The target is the last argument and is popped after the run, so that the next round can
      // put another name in its place.
      args.push_back(files::names::argument(target));
      auto ran = actions::run_sips(args, 60s);
      args.pop_back();
      if (!ran.ok()) return velk::Err{ran.error()};
      struct stat st {};
      const bool there = ::lstat(target.c_str(), &st) == 0;
      if (ran.value().ok && there) made.push_back(target);
      // A failed run with a file at the target means the name may have been taken, so another is
      // tried. A failed run with nothing there won't improve under a new name, and a success ends
      // the loop.
      if (ran.value().ok || !there) break;
    }
  }
  return made;
}

// Pages follow the order of `paths`, and the result goes into the first PDF's folder. Nothing is
// written until every kept PDF has been appended, so a failure on the way leaves no partial file.
velk::Result<std::string> merge_pdfs(const std::vector<std::string>& paths, const std::string& name) {
  std::vector<const std::string*> kept;
  for (const auto& p : paths) {
    if (kept.size() == kMaxItems) break;
    if (extension(p) == "pdf") kept.push_back(&p);
  }
  if (kept.empty()) return velk::Err{"There are no PDFs selected."};
  if (kept.size() == 1) return velk::Err{"Select two or more PDFs to merge."};
  const std::string_view trimmed = velk::text::trim(name);
  if (trimmed.empty() || trimmed.find_first_of("/:") != std::string_view::npos || trimmed.starts_with('.'))
    return velk::Err{"That is not a file name."};
  const auto folder = files::names::parent(*kept.front());
  if (!folder) return velk::Err{"The PDFs are in no folder."};
  if (!platform::pdf::available()) return velk::Err{"Merging PDFs is not available."};
  auto merge = platform::pdf::new_merge();
  for (const std::string* p : kept) {
    const std::string file = file_of(*p);
    // The limit is so high that in effect PDFs of any size are accepted here.
    const auto bytes = files::reading::read_regular(*p, UINT64_MAX - 1);
    if (!bytes) return velk::Err{file + " could not be opened as a PDF."};
    // Starts as NotPdf so that only an explicit Locked gives the password message.
    platform::pdf::Refusal why = platform::pdf::Refusal::NotPdf;
    if (!platform::pdf::append(*merge, *bytes, why).ok()) {
      if (why == platform::pdf::Refusal::Locked) return velk::Err{file + " is locked with a password."};
      return velk::Err{file + " could not be opened as a PDF."};
    }
  }
  const std::string wished = std::string(trimmed) + ".pdf";
  auto bytes = platform::pdf::write(*merge);
  velk::Fd dir = open_folder(*folder);
  if (!bytes.ok() || !dir || has_nul(wished)) return velk::Err{"The merged PDF could not be written."};
  const auto written = write_new(dir.get(), wished, bytes.value());
  if (!written) return velk::Err{"The merged PDF could not be written."};
  return velk::text::utf8_lossy(join(*folder, *written));
}

}  // namespace finder
