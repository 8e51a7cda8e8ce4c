#pragma once
// A scratch folder of the program's own: made fresh under a name no one else
// holds, 0700, and removed with all it holds when its owner is done.
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace velk {

class ScratchDir {
 public:
  // Makes "{prefix}XXXXXX" (six random characters) in `parent`, or in the
  // temporary folder when `parent` is empty. The path it answers has no
  // link on its way, so checks made against it hold. The error is the
  // system's reason alone: each caller says what it could not do.
  static Result<ScratchDir> make(std::string_view prefix, const std::filesystem::path& parent = {});

  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once moved from
};

}  // namespace velk
