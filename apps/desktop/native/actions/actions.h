#pragma once
// Opening apps, links and files; the screen picture; the volume.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace actions
