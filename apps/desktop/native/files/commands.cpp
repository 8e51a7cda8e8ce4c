#include "files/commands.h"

#include "files/records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace files {

namespace {

std::vector<tk::cmd::Row> rows() {
  using namespace tk::cmd;
  using tk::Json;
  return {
      unbuilt("files_tidy_back", actions_off_main, param<std::string>("folder"),
              param<std::vector<tidy::Moved>>("moved")),
      unbuilt("files_tidy_list", actions_off_main, param<std::string>("folder")),
      unbuilt("files_tidy_move", actions_off_main, param<std::string>("folder"),
              param<std::vector<tidy::Move>>("moves")),
      unbuilt("files_tidy_snippets", actions_off_main, param<std::string>("folder"),
              param<std::vector<std::string>>("names")),
      unbuilt("finder_convert_images", actions_off_main, param<std::vector<std::string>>("paths"),
              param<std::optional<std::string>>("format"), param<std::optional<uint32_t>>("maxSide")),
      unbuilt("finder_merge_pdfs", actions_off_main, param<std::vector<std::string>>("paths"),
              param<std::string>("name")),
      unbuilt("finder_rename", actions_off_main, param<std::vector<finder::Rename>>("renames")),
      unbuilt("finder_selection", actions_off_main),
      unbuilt("finder_snippet", actions_off_main, param<std::string>("path")),
      unbuilt("mac_read_file", off_main, param<std::string>("path")),
      unbuilt("mac_recent_files", actions_off_main, param<uint32_t>("seconds"), param<bool>("screenshots"),
              param<bool>("downloads")),
      unbuilt("mac_recording_audio", off_main, param<std::string>("path")),
  };
}

}  // namespace

hub::Subsystem subsystem() { return {rows(), {}}; }

}  // namespace files
