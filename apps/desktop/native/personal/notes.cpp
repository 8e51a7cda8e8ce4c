/*
 * Turns a typed query into at most three search words, has a script look for them in Notes and
 * reads the answer back into records. mac_search_notes checks the query, then search picks the
 * words and runs search_with for notes holding all of them, and once more for any of them when the
 * first run counts none. Both runs go through parse, but only the second is ranked, with held.
 * Nothing is kept between calls, and errors are handed up unchanged.
 */
#include "personal/notes.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "common/applescript.h"
#include "common/script_answer.h"
#include "personal/notes_scripts.h"
#include "util/lower_case.h"
#include "util/text.h"

namespace notes {

namespace osa = actions::applescript;
using velk::text::lower_case;
using velk::text::scalar_at;
using velk::text::trim;
using namespace std::chrono_literals;

namespace {

// Longer than the 35 seconds kSearch allows a call to Notes, so one slow call can fail inside the
// script first.
constexpr auto kScriptLimit = 40s;
constexpr size_t kLongestQuery = 200;
// kSearch reads no more than three words, as items 2 to 4 of its arguments; a higher number here
// needs a change there too.
constexpr size_t kMostWords = 3;
constexpr size_t kMostNotes = 6;
constexpr size_t kLongestText = 8000;
constexpr const char* kSayWhat = "Say what the note is about.";

// Compared with the lower-cased word, so an entry with a capital would never match.
constexpr std::array<std::string_view, 40> kStopWords = {
    "the",   "a",       "an",  "my",   "our",   "your", "of",    "in",   "on",     "at",
    "for",   "to",      "and", "or",   "about", "with", "from",  "note", "notes",  "wrote",
    "write", "written", "did", "what", "where", "when", "which", "that", "this",   "those",
    "these", "some",    "any", "find", "show",  "me",   "i",     "we",   "number", "name"};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Letters and numbers in Unicode's sense, the hyphen and the ASCII apostrophe.
bool in_word(char32_t c) {
  if (c == '-' || c == '\'') return true;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return fold(x) == fold(y);
  });
}

}  // namespace

void to_json(tk::Json& j, const Note& note) {
  j = tk::Json::object();
  j["id"] = note.id;
  j["name"] = note.name;
  j["folder"] = note.folder;
  j["age"] = note.age;
  j["locked"] = note.locked;
  j["text"] = note.text;
}

void to_json(tk::Json& j, const Found& found) {
  j = tk::Json::object();
  j["total"] = found.total;
  j["notes"] = found.notes;
  j["words"] = found.words;
}

// Length serves as the measure of how telling a word is. An empty result means that the query held
// nothing but stop words, single characters and punctuation.
std::vector<std::string> search_words(std::string_view query) {
  std::vector<std::string_view> candidates;
  auto take = [&](std::string_view piece) {
    while (!piece.empty() && (piece.front() == '-' || piece.front() == '\'')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '-' || piece.back() == '\'')) piece.remove_suffix(1);
    if (velk::text::scalar_count(piece) < 2) return;
    const std::string folded = lower_case(piece);
    if (std::find(kStopWords.begin(), kStopWords.end(), folded) != kStopWords.end()) return;
    candidates.push_back(piece);
  };
  size_t start = 0;
  for (size_t i = 0; i < query.size();) {
    const auto [c, n] = scalar_at(query, i);
    if (!in_word(c)) {
      take(query.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  take(query.substr(start));

  // A word typed twice in a row counts once.
  std::vector<std::pair<size_t, std::string_view>> ranked;
  // Neighbours are compared after the stop words are gone, so "tax the tax" gives one word, while
  // "tax bill tax" keeps both.
  for (size_t i = 0; i < candidates.size(); ++i)
    if (i == 0 || !same_ignoring_ascii_case(candidates[i], candidates[i - 1])) ranked.emplace_back(i, candidates[i]);
  // "find the wifi password for the garage door" leaves wifi, password, garage and door. By length
  // that is password, garage, wifi, door; the stable sort keeps wifi ahead of door, the cut drops
  // door, and sorting by index gives wifi, password, garage.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return velk::text::scalar_count(a.second) > velk::text::scalar_count(b.second);
  });
  if (ranked.size() > kMostWords) ranked.resize(kMostWords);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> words;
  for (const auto& [index, word] : ranked) words.emplace_back(word);
  return words;
}

// An unreadable head counts as a total of 0, which makes search try again with any of the words.
Found parse(std::string_view out) {
  Found found;
  const auto rows = osa::split_at(osa::without_line_ends(out), osa::kRowSeparator);
  found.total = osa::read_unsigned(trim(rows.front())).value_or(0);
  for (size_t r = 1; r < rows.size() && found.notes.size() < kMostNotes; ++r) {
    // The note's text may still hold character 31, so the split stops at six fields and leaves it
    // in the last one.
    const auto fields = osa::split_at(rows[r], osa::kFieldSeparator, 6);
    if (fields.size() < 5) continue;
    const std::string_view id = trim(fields[0]);
    const auto age = osa::read_signed(trim(fields[3]));
    const std::string_view folder = trim(fields[2]);
    // Rows skipped here are still part of `total`, which can therefore be above 0 with no notes to
    // show.
    if (id.empty() || !age || folder == "Recently Deleted") continue;
    Note note{std::string(id), std::string(trim(fields[1])), std::string(folder), *age, trim(fields[4]) == "true", {}};
    if (fields.size() > 5) note.text = std::string(trim(velk::text::first_scalars(fields[5], kLongestText)));
    found.notes.push_back(std::move(note));
  }
  return found;
}

uint64_t held(const Note& note, const std::vector<std::string>& words) {
  // Search words hold no spaces, so the space keeps a word from matching across the end of the
  // name and the start of the text.
  const std::string haystack = lower_case(note.name + " " + note.text);
  uint64_t count = 0;
  for (const auto& word : words)
    if (haystack.find(lower_case(word)) != std::string::npos) ++count;
  return count;
}

// `words` must not be empty: the script reads its second argument without checking that there is
// one.
velk::Result<Found> search_with(const std::vector<std::string>& words, bool any) {
  std::vector<std::string> values{any ? "any" : "all"};
  values.insert(values.end(), words.begin(), words.end());
  auto ran = osa::run(scripts::kSearch, values, kScriptLimit);
  if (!ran.ok()) return velk::Err{ran.error()};
  auto out = osa::outcome(ran.value(), osa::automation("Notes"));
  if (!out.ok()) return velk::Err{out.error()};
  Found found = parse(out.value());
  found.words = words;
  return found;
}

velk::Result<Found> search(std::string_view query) {
  const auto words = search_words(query);
  if (words.empty()) return velk::Err{kSayWhat};
  auto all = search_with(words, false);
  // With one word, "any" and "all" ask the same question, so a second run could find nothing new.
  if (!all.ok() || all.value().total != 0 || words.size() == 1) return all;
  auto some = search_with(words, true);
  if (!some.ok()) return some;
  auto& found = some.value().notes;
  std::vector<std::pair<uint64_t, Note>> scored;
  scored.reserve(found.size());
  // std::move is only a cast here; held has returned its count before the pair takes over the
  // note's strings.
  for (auto& note : found) scored.emplace_back(held(note, words), std::move(note));
  // Stable, so notes holding equally many words stay in the order Notes gave.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < scored.size(); ++i) found[i] = std::move(scored[i].second);
  return some;
}

velk::Result<Found> mac_search_notes(const std::string& query) {
  const std::string_view trimmed = trim(query);
  if (trimmed.empty() || velk::text::scalar_count(trimmed) > kLongestQuery) return velk::Err{kSayWhat};
  for (size_t i = 0; i < trimmed.size();) {
    const auto [c, n] = scalar_at(trimmed, i);
    if (is_control(c)) return velk::Err{kSayWhat};
    i += n;
  }
  return search(trimmed);
}

}  // namespace notes
