#pragma once
// Opened velkos: links and the browser's sign-in answer: they wait in the
// shell's states until the main page takes them.
#include <optional>
#include <string>
#include <vector>

#include "toolkit/app.h"
#include "util/url.h"

namespace links {

inline constexpr size_t kMaxWaiting = 16;
// A longer link is not kept (a link carries a short request, not a document).
inline constexpr size_t kMaxLinkLength = 8192;

bool is_sign_in(const velk::url::Url& url);

// Handles one delivery of opened URLs (main thread).
void opened(tk::App& app, const std::vector<std::string>& urls);

// Appends links (up to 16 waiting; later ones are dropped) and announces them
// once with `velkos://link`.
void queue_links(tk::App& app, const std::vector<std::string>& links);

std::vector<std::string> take(tk::App& app);
std::optional<std::string> take_sign_in(tk::App& app);

}  // namespace links
