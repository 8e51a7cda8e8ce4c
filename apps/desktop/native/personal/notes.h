#pragma once
// Searching Apple's Notes through its script: a query cut down to its few
// telling words, the notes that hold all of them, else those that hold any,
// ranked by how many they hold.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/command.h"
#include "util/result.h"

namespace notes {

struct Note {
  std::string id;
  std::string name;
  std::string folder;
  int64_t age = 0;  // seconds since the last change; negative when that lies ahead
  bool locked = false;
  std::string text;  // at most 8000 characters; empty when locked
};
void to_json(tk::Json& j, const Note& note);

struct Found {
  uint64_t total = 0;       // what Notes counted, beyond the notes shown too
  std::vector<Note> notes;  // at most six
  std::vector<std::string> words;
};
void to_json(tk::Json& j, const Found& found);

// Up to three words of the query to search for, the longest, in query order
// and in the case typed.
std::vector<std::string> search_words(std::string_view query);

// One run of the script for notes holding every word, or (`any`) one of them.
velk::Result<Found> search_with(const std::vector<std::string>& words, bool any);

// The script's answer; never fails. `words` is left empty.
Found parse(std::string_view out);

// How many of the words the note's name and text hold, letter case aside.
uint64_t held(const Note& note, const std::vector<std::string>& words);

// The whole search for a trimmed query.
velk::Result<Found> search(std::string_view query);

// The command.
velk::Result<Found> mac_search_notes(const std::string& query);

}  // namespace notes
