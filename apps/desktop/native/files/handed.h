#pragma once
// Files handed to the assistant, read into what the model can take: words
// for text, documents and PDFs, a small JPEG for pictures, the length of a
// recording; and a recording's sound for the transcriber.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/command.h"
#include "util/result.h"

namespace files {

// One file read for the assistant.
struct HandedFile {
  std::string name;
  std::string_view kind;  // "text", "document", "pdf", "picture" or "recording"
  std::optional<std::string> text;
  std::optional<std::string> picture;  // Base64 JPEG
  std::optional<uint64_t> pages;
  std::optional<uint64_t> pages_read;
  bool truncated = false;
  std::optional<double> seconds;
};
void to_json(tk::Json& j, const HandedFile& f);

inline constexpr size_t kTextCap = 150'000;

velk::Result<HandedFile> read(const std::string& path);
velk::Result<HandedFile> pdf(const std::string& path, const std::string& name);
velk::Result<HandedFile> document(const std::string& path, const std::string& name);
velk::Result<HandedFile> text_file(const std::string& path, const std::string& name);
velk::Result<HandedFile> sniffed(const std::string& path, const std::string& name);
velk::Result<HandedFile> words(const std::string& name, std::string_view kind, std::string_view text);
// The text cut to at most 150,000 bytes at a character boundary, and
// whether it was cut.
std::pair<std::string, bool> cut(std::string_view text);

// The length `afinfo`'s output gives, if any line does.
std::optional<double> afinfo_seconds(std::string_view out);

// A recording's sound to send: a small AAC copy, else the file's own bytes.
velk::Result<std::string> recording_audio(const std::string& path);
// The same as the command's raw byte answer.
velk::Result<tk::Response> mac_recording_audio(const std::string& path);

}  // namespace files
