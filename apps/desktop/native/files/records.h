#pragma once
// The records the files commands take, decoded from their checked JSON.
#include <string>

#include "toolkit/cmd/args.h"

namespace tidy {

// One file to move into a folder beside it.
struct Move {
  std::string name;
  std::string into;
  static constexpr const tk::cmd::Type* arg_type = &tk::cmd::types::tidy_move;
};
void from_json(const tk::Json& j, Move& m);

// A move made, with the name the file has now.
struct Moved {
  std::string name;
  std::string into;
  std::string now;
  static constexpr const tk::cmd::Type* arg_type = &tk::cmd::types::tidy_moved;
};
void from_json(const tk::Json& j, Moved& m);
void to_json(tk::Json& j, const Moved& m);

}  // namespace tidy

namespace finder {

struct Rename {
  std::string path;
  std::string name;
  static constexpr const tk::cmd::Type* arg_type = &tk::cmd::types::finder_rename;
};
void from_json(const tk::Json& j, Rename& r);

// A rename made: the path before, as passed, and the path after.
struct Renamed {
  std::string from;
  std::string to;
};
void to_json(tk::Json& j, const Renamed& r);

}  // namespace finder
