/*
 * Decodes the JSON arguments for tidying and renaming into records, and encodes finished moves and
 * renames as JSON. Moved goes both ways under the same three keys, so the answer of a tidy can
 * later be passed in to undo it.
 */
#include "files/records.h"

namespace tidy {

void from_json(const tk::Json& j, Move& m) {
  m = Move{j.at("name").get<std::string>(), j.at("into").get<std::string>()};
}

void from_json(const tk::Json& j, Moved& m) {
  m = Moved{j.at("name").get<std::string>(), j.at("into").get<std::string>(), j.at("now").get<std::string>()};
}

void to_json(tk::Json& j, const Moved& m) {
  j = tk::Json::object();
  j["name"] = m.name;
  j["into"] = m.into;
  j["now"] = m.now;
}

}  // namespace tidy

namespace finder {

void from_json(const tk::Json& j, Rename& r) {
  r = Rename{j.at("path").get<std::string>(), j.at("name").get<std::string>()};
}

void to_json(tk::Json& j, const Renamed& r) {
  j = tk::Json::object();
  j["from"] = r.from;
  j["to"] = r.to;
}

}  // namespace finder
