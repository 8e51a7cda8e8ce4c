#include "files/records.h"

namespace tidy {

void from_json(const tk::Json& j, Move& m) {
  m = Move{j.at("name").get<std::string>(), j.at("into").get<std::string>()};
}

void from_json(const tk::Json& j, Moved& m) {
  m = Moved{j.at("name").get<std::string>(), j.at("into").get<std::string>(), j.at("now").get<std::string>()};
}

}  // namespace tidy

namespace finder {

void from_json(const tk::Json& j, Rename& r) {
  r = Rename{j.at("path").get<std::string>(), j.at("name").get<std::string>()};
}

}  // namespace finder
