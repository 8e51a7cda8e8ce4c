#pragma once
// Opening apps, links and files; the screen picture; the volume.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/command.h"
#include "util/result.h"

namespace actions {

// The link in the URL Standard's serialisation when it is a web link with a
// host or a mailto link, and holds no control character or white space once
// trimmed (at most 4096 bytes); else nothing.
std::optional<std::string> valid_link(std::string_view text);
// The name trimmed, every trailing ".app" dropped, trimmed again: 1 to 80
// characters, no "/", no control character, not beginning with ".".
std::optional<std::string> valid_app_name(std::string_view text);
// The trimmed identifier: 1 to 255 bytes of A-Z, a-z, 0-9, ".", "_" and "-",
// not beginning with "-" or ".".
std::optional<std::string> valid_bundle_id(std::string_view text);
// Whether the last component's extension is one that runs something when
// opened (a script, an installer, an app, ...).
bool runs_when_opened(std::string_view path);

velk::Result<std::string> mac_open_url(std::string url);
velk::Result<std::string> mac_open_app(std::string name, std::optional<std::string> bundle_id);
velk::Result<std::string> mac_open_file(std::string path, bool reveal);

// The display under the pointer as a JPEG, in Base64.
velk::Result<std::string> mac_capture_screen();

velk::Result<std::string> mac_set_volume(std::optional<uint8_t> percent, std::optional<bool> muted);

// One phone number or e-mail address of one person, as Contacts has it.
struct Contact {
  std::string name, handle, label;
  bool operator==(const Contact&) const = default;
};
void to_json(tk::Json& j, const Contact& c);

// The label without Contacts' wrapping of its standard labels.
std::string plain_label(std::string_view label);
// The trimmed text when it is a phone number or an e-mail address to send to.
std::optional<std::string> valid_handle(std::string_view text);
// The contacts of the script's answer: lines of name, handle and label
// separated by tabs; at most 8.
std::vector<Contact> contacts(std::string_view out);

velk::Result<std::vector<Contact>> mac_find_contact(std::string name);
velk::Result<std::string> mac_send_message(std::string to, std::string text);

// "&", "<", ">" and the quotation mark as entities.
std::string escape_html(std::string_view text);
// The body Notes takes: the title as a heading, one block per line.
std::string note_html(std::string_view title, std::string_view body);
velk::Result<std::string> mac_new_note(std::string title, std::string body);

// One found file or folder, as the pages get it.
struct FoundFile {
  std::string name, path, folder;
  uint64_t modified = 0;  // ms since 1970; 0 when unknown or earlier
  std::string kind;       // "folder", the lower-cased extension, or "file"
};
void to_json(tk::Json& j, const FoundFile& f);

// Whether a path inside the home folder is one a person would look for: no
// hidden component, not under the home's own Library, no node_modules,
// __pycache__, app bundles or photo libraries.
bool worth_showing(std::string_view path, const std::filesystem::path& home);
// The path's record (its metadata read through links), or nothing.
std::optional<FoundFile> describe_file(std::string_view path, const std::filesystem::path& home);
// Spotlight's lines: split at line feeds, a trailing carriage return dropped.
std::vector<std::string_view> spotlight_lines(std::string_view out);

// Name matches, then content matches, each newest first; at most `limit`
// (8 when not given, 1 to 20).
velk::Result<std::vector<FoundFile>> mac_find_files(std::string query, std::optional<size_t> limit);

// The shortcuts' names as listed: trimmed, blank lines left out, at most 300.
velk::Result<std::vector<std::string>> mac_list_shortcuts();
// Runs the shortcut listed under `name` (compared in lower case), with the
// trimmed input when there is one.
velk::Result<std::string> mac_run_shortcut(std::string name, std::optional<std::string> input);

}  // namespace actions
