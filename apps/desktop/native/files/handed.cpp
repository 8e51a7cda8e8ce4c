/*
 * Reads a file given by path into a HandedFile, or fetches a recording's sound as bytes. read()
 * checks the path, then picks a reader by extension: recordings give a length, pictures a Base64
 * JPEG, and the rest give words. The word readers end in the same trim, the same refusal of empty
 * text and the same cut at kTextCap. Failures come back as sentences that name the file.
 * recording_audio() is a separate way in, which tries to make a small copy first and falls back on
 * the original bytes.
 */
#include "files/handed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "common/jpeg.h"
#include "common/programs.h"
#include "common/scratch_file.h"
#include "files/names.h"
#include "files/reading.h"
#include "platform/pdf.h"
#include "platform/run.h"
#include "util/base64.h"
#include "util/lower_case.h"
#include "util/text.h"

namespace files {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kReadCap = 104'857'600;         // 100 MiB
// Far above kReadCap because read() doesn't load a recording; it only asks afinfo for the length.
constexpr uint64_t kRecordingCap = 8'589'934'592;  // 8 GiB
constexpr uint64_t kSendCap = 524'288'000;         // 500 MiB
constexpr size_t kSniffed = 8192;
constexpr std::string_view kDuration = "estimated duration:";

// The lists hold lower-case extensions without the dot, so the caller must lower the case before
// looking one up.
constexpr std::array<std::string_view, 25> kRecording = {
    "m4a", "m4b", "mp3", "wav", "aif",  "caf",  "aac",  "amr",  "3gp",  "3g2",  "mp4",  "m4v", "mov",
    "ogg", "oga", "mka", "mkv", "wave", "aiff", "aifc", "adts", "flac", "opus", "webm", "weba"};
constexpr std::array<std::string_view, 10> kPicture = {"png",  "jpg",  "gif",  "tif",  "bmp",
                                                       "jpeg", "heic", "heif", "tiff", "webp"};
constexpr std::array<std::string_view, 9> kDocument = {"htm",  "rtf",  "doc",    "odt",       "html",
                                                       "rtfd", "docx", "wordml", "webarchive"};
constexpr std::array<std::string_view, 55> kText = {
    "txt",  "text", "md",   "markdown", "csv",   "tsv",   "json", "jsonl", "yaml", "yml", "xml",    "log", "ini", "cfg",
    "conf", "toml", "srt",  "vtt",      "tex",   "bib",   "ics",  "vcf",   "py",   "js",  "mjs",    "ts",  "tsx", "jsx",
    "rs",   "go",   "java", "kt",       "swift", "c",     "h",    "cc",    "cpp",  "hpp", "cs",     "rb",  "php", "sh",
    "zsh",  "bash", "sql",  "r",        "m",     "scala", "lua",  "pl",    "dart", "vue", "svelte", "css", "scss"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A path ending in ".." has no name worth showing, so callers put a general phrase such as "The
// file" in its place.
std::optional<std::string> name_of(const std::string& path) {
  const auto last = names::last_component(path);
  if (!last || *last == "..") return std::nullopt;
  return velk::text::utf8_lossy(*last);
}

// A plain decimal number, as a page of numbers would write it: no hex, no
// words, nothing after it.
std::optional<double> plain_decimal(std::string_view s) {
  // The shape is checked by hand because strtod alone would accept "0x10", "inf" and "nan", and
  // would stop quietly at trailing text.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // "5." and ".5" pass, while "." or "+" alone has no digit and is refused.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    // An exponent mark needs digits after it: "1e3" passes, "1e" doesn't.
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

// The length is an extra: when afinfo fails or runs past five seconds, the recording is still
// returned, with `seconds` left empty.
velk::Result<HandedFile> recording(const std::string& path, const std::string& name, uint64_t size) {
  if (size > kRecordingCap) return velk::Err{name + " is too big for Velk to listen to."};
  HandedFile f{name, "recording"};
  auto ran = actions::run(actions::programs::afinfo(), {names::argument(path)}, 5s);
  if (ran.ok() && ran.value().ok) f.seconds = afinfo_seconds(ran.value().out);
  return f;
}

velk::Result<HandedFile> picture(const std::string& path, const std::string& name) {
  const std::string failed = name + " could not be read as a picture.";
  if (!reading::open_regular(path)) return velk::Err{failed};  // a FIFO or a device is never handed on
  auto jpeg = files::jpeg(names::argument(path));
  if (!jpeg.ok()) return velk::Err{failed};
  HandedFile f{name, "picture"};
  f.picture = velk::base64(jpeg.value());
  return f;
}

}  // namespace

// Absent values are written as null, so the object has the same keys for each kind of file.
void to_json(tk::Json& j, const HandedFile& f) {
  j = tk::Json::object();
  j["name"] = f.name;
  j["kind"] = f.kind;
  j["text"] = f.text ? tk::Json(*f.text) : tk::Json(nullptr);
  j["picture"] = f.picture ? tk::Json(*f.picture) : tk::Json(nullptr);
  j["pages"] = f.pages ? tk::Json(*f.pages) : tk::Json(nullptr);
  j["pagesRead"] = f.pages_read ? tk::Json(*f.pages_read) : tk::Json(nullptr);
  j["truncated"] = f.truncated;
  j["seconds"] = f.seconds ? tk::Json(*f.seconds) : tk::Json(nullptr);
}

// "estimated duration: 12.5 sec" gives 12.5. A matching line whose number is unusable is passed
// over and the search goes on.
std::optional<double> afinfo_seconds(std::string_view out) {
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = velk::text::trim(line);
    if (line.size() < kDuration.size() || !line.starts_with(kDuration)) continue;
    std::string_view rest = velk::text::trim(line.substr(kDuration.size()));
    while (rest.ends_with("sec")) rest.remove_suffix(3);
    rest = velk::text::trim(rest);
    const auto n = plain_decimal(rest);
    // The finite check still matters after plain_decimal, since a well-formed "1e999" overflows to
    // infinity.
    if (n && std::isfinite(*n) && *n > 0) return n;
  }
  return std::nullopt;
}

std::pair<std::string, bool> cut(std::string_view text) {
  if (text.size() <= kTextCap) return {std::string(text), false};
  // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting before it would split that
  // character. If a three-byte character starts at 149,999, the cut steps back from 150,000 to
  // 149,999 and drops it whole.
  size_t n = kTextCap;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return {std::string(text.substr(0, n)), true};
}

// Trimming comes before the cut, so that blank space around the text doesn't use up the budget.
velk::Result<HandedFile> words(const std::string& name, std::string_view kind, std::string_view text) {
  const std::string_view trimmed = velk::text::trim(text);
  if (trimmed.empty()) return velk::Err{name + " has no words Velk can read."};
  auto [kept, truncated] = cut(trimmed);
  HandedFile f{name, kind};
  f.text = std::move(kept);
  f.truncated = truncated;
  return f;
}

// Here the extension has already said this is text, so no NUL check is made as in sniffed(), and
// invalid UTF-8 is replaced.
velk::Result<HandedFile> text_file(const std::string& path, const std::string& name) {
  const auto bytes = reading::read_regular(path, kReadCap);
  if (!bytes) return velk::Err{name + " could not be read."};
  return words(name, "text", velk::text::utf8_lossy(*bytes));
}

// For extensions on no list, or none at all. A NUL byte in the first 8192 bytes marks the file as
// binary; anything else is taken as text.
velk::Result<HandedFile> sniffed(const std::string& path, const std::string& name) {
  const auto bytes = reading::read_regular(path, kReadCap);
  if (!bytes) return velk::Err{name + " could not be read."};
  if (std::string_view(*bytes).substr(0, kSniffed).find('\0') != std::string_view::npos)
    return velk::Err{"Velk reads text, documents, PDFs, pictures and recordings, and " + name + " is none of those."};
  return words(name, "text", velk::text::utf8_lossy(*bytes));
}

velk::Result<HandedFile> document(const std::string& path, const std::string& name) {
  if (!reading::open_regular(path)) return velk::Err{name + " could not be read as a document."};
  // -stdout makes textutil print the converted text, so no converted file is left beside the
  // original.
  auto ran = actions::run(actions::programs::textutil(), {"-convert", "txt", "-stdout", names::argument(path)}, 20s);
  if (!ran.ok()) return velk::Err{ran.error()};
  if (!ran.value().ok) return velk::Err{name + " could not be read as a document."};
  return words(name, "document", ran.value().out);
}

velk::Result<HandedFile> pdf(const std::string& path, const std::string& name) {
  if (!platform::pdf::available()) return velk::Err{"Reading PDFs is not available."};
  const auto bytes = reading::read_regular(path, kReadCap);
  auto doc = bytes ? platform::pdf::open(*bytes) : nullptr;
  if (!doc) return velk::Err{name + " could not be opened as a PDF."};
  if (platform::pdf::locked(*doc)) return velk::Err{name + " is locked with a password."};
  const uint64_t count = platform::pdf::pages(*doc);
  std::string text;
  // Counts the pages dealt with, starting from the case where the loop runs to the end. Each early
  // break lowers it to the pages done so far.
  uint64_t looked = count;
  bool whole = true;
  for (uint64_t i = 0; i < count; ++i) {
    // Out of budget: the pages from here on are not looked at.
    if (platform::pdf::spent(*doc)) {
      looked = i;
      break;
    }
    // The page gets only the bytes still left. The subtraction can't wrap, because the check at
    // the end of the loop stops as soon as the text reaches the cap, so at least one byte remains
    // here.
    if (auto page = platform::pdf::page_text(*doc, i, kTextCap - text.size())) {
      // Making the page and counting what it draws spent the rest: the page
      // was not read, and is not counted.
      if (!page->begun) {
        looked = i;
        break;
      }
      text += page->text;
      text += "\n\n";
      whole = whole && page->whole;
    }
    // The blank line between pages counts towards the cap too. Page `i` was read, hence i + 1.
    if (text.size() > kTextCap - 1) {
      looked = i + 1;
      break;
    }
  }
  const std::string_view trimmed = velk::text::trim(text);
  if (trimmed.empty())
    return velk::Err{name + " has no text to read: its pages may be scans. A picture of a page works."};
  auto [kept, shortened] = cut(trimmed);
  HandedFile f{name, "pdf"};
  f.text = std::move(kept);
  f.pages = count;
  // The text is incomplete if it was cut, if pages were left over, or if a page gave only part of
  // its words. Stopping after 12 of 40 pages sets `truncated` and reports 12 in pages_read.
  f.truncated = shortened || looked < count || !whole;
  if (f.truncated) f.pages_read = looked;
  return f;
}

velk::Result<HandedFile> read(const std::string& path) {
  struct stat st {};
  // The NUL check must come first, since c_str() would otherwise end the path early and stat
  // another file.
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return velk::Err{"That file is not there any more."};
  if (S_ISDIR(st.st_mode)) return velk::Err{"That is a folder: hand Velk a file."};
  const std::string name = name_of(path).value_or("The file");
  const auto last = names::last_component(path);
  const std::string ext = last ? velk::text::lower_case(names::split(*last).ext.value_or("")) : std::string();
  const auto size = static_cast<uint64_t>(st.st_size);
  // Recordings are sorted out before the general size check, because their own limit is much
  // higher.
  if (listed(kRecording, ext)) return recording(path, name, size);
  if (size > kReadCap) return velk::Err{"That file is too big for Velk to read."};
  if (ext == "pdf") return pdf(path, name);
  if (listed(kPicture, ext)) return picture(path, name);
  if (listed(kDocument, ext)) return document(path, name);
  if (listed(kText, ext)) return text_file(path, name);
  return sniffed(path, name);
}

velk::Result<std::string> recording_audio(const std::string& path) {
  struct stat st {};
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return velk::Err{"That recording is not there any more."};
  const std::string name = name_of(path).value_or("The recording");
  // One scratch name for both tries, in the program's private scratch folder.
  if (auto copy = actions::scratch_path("recording", "m4a"); copy.ok()) {
    // The first try asks for small mono speech-quality AAC at 16 kHz and 32 kbit/s. The second
    // leaves rate and bit rate to afconvert, for sources that the fixed settings don't suit.
    const std::vector<std::vector<std::string>> tries = {
        {"-f", "m4af", "-d", "aac@16000", "-c", "1", "-b", "32000"},
        {"-f", "m4af", "-d", "aac", "-c", "1"},
    };
    for (auto args : tries) {
      args.push_back(names::argument(path));
      args.push_back(copy.value());
      auto ran = actions::run(actions::programs::afconvert(), args, 300s);
      // The copy is read before the unlink, and the unlink follows each try, so a failed one
      // leaves nothing in the way of the next.
      auto bytes = reading::read_regular(copy.value(), kSendCap, true);
      ::unlink(copy.value().c_str());
      if (ran.ok() && ran.value().ok && bytes && !bytes->empty()) return std::move(*bytes);
    }
  }
  // Reached when no scratch path could be had or both conversions failed. Only then does the
  // original's size matter, so a huge recording still works if its copy is small.
  if (static_cast<uint64_t>(st.st_size) > kSendCap)
    return velk::Err{name +
                     " is too big to send as it is. Save just its sound (QuickTime Player: File \u25B8 Export As "
                     "\u25B8 Audio Only) and drop that."};
  auto bytes = reading::read_regular(path, kSendCap);
  if (!bytes) return velk::Err{name + " could not be read."};
  return std::move(*bytes);
}

velk::Result<tk::Response> mac_recording_audio(const std::string& path) {
  auto bytes = recording_audio(path);
  if (!bytes.ok()) return velk::Err{bytes.error()};
  return tk::Response::raw(std::move(bytes).value());
}

}  // namespace files
