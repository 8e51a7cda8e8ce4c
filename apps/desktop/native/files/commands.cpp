/*
 * Builds the table of commands through which the program reaches the tidying, Finder and
 * file-reading functions. A row ties a command name to one function, to a tag such as off_main,
 * and to the named parameters that function takes, in the order it takes them. subsystem() hands
 * over the finished table; the work itself is done in the functions the rows point at.
 */
#include "files/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/finder.h"
#include "files/handed.h"
#include "files/recent.h"
#include "files/records.h"
#include "files/tidy.h"

namespace files {

namespace {

std::vector<tk::cmd::Row> rows() {
  using namespace tk::cmd;
  // The quoted parameter names are part of the command as its callers see it, so changing one
  // breaks them even though the C++ still compiles.
  return {
      row("files_tidy_back", actions_off_main, tidy::put_back, param<std::string>("folder"),
          param<std::vector<tidy::Moved>>("moved")),
      row("files_tidy_list", actions_off_main, tidy::list, param<std::string>("folder")),
      row("files_tidy_move", actions_off_main, tidy::move_into, param<std::string>("folder"),
          param<std::vector<tidy::Move>>("moves")),
      row("files_tidy_snippets", actions_off_main, tidy::snippets, param<std::string>("folder"),
          param<std::vector<std::string>>("names")),
      row("finder_convert_images", actions_off_main, finder::convert_images, param<std::vector<std::string>>("paths"),
          param<std::optional<std::string>>("format"), param<std::optional<uint32_t>>("maxSide")),
      row("finder_merge_pdfs", actions_off_main, finder::merge_pdfs, param<std::vector<std::string>>("paths"),
          param<std::string>("name")),
      row("finder_rename", actions_off_main, finder::rename, param<std::vector<finder::Rename>>("renames")),
      row("finder_selection", actions_off_main, finder::selection),
      row("finder_snippet", actions_off_main, finder::snippet, param<std::string>("path")),
      row("mac_read_file", off_main, files::read, param<std::string>("path")),
      row("mac_recent_files", actions_off_main, recent::recent, param<uint32_t>("seconds"), param<bool>("screenshots"),
          param<bool>("downloads")),
      row("mac_recording_audio", off_main, files::mac_recording_audio, param<std::string>("path")),
  };
}

}  // namespace

hub::Subsystem subsystem() { return {rows(), {}}; }

}  // namespace files
