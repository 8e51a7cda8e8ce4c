#pragma once
// The screenshots and downloads Spotlight knows of from the last seconds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/command.h"
#include "util/result.h"

namespace recent {

struct Recent {
  std::string path;
  std::string name;
  std::string_view kind;  // "screenshot" or "download"
};
void to_json(tk::Json& j, const Recent& r);

velk::Result<std::vector<Recent>> recent(uint32_t seconds, bool screenshots, bool downloads);

// Whether `path` lies in the person's own part of `home`: below it, with no
// component below home hidden, an app bundle or "Library".
bool theirs(std::string_view path, std::string_view home);

}  // namespace recent
