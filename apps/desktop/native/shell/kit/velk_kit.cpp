/*
 * Turns an intent into a link and hands it to one installed callback. perform asks link_of for the
 * text, which takes the host from kIntents and the encoded parameters from query_items, then calls
 * whatever g_deliver holds. The callback has to be installed first: a link made without one is
 * dropped, not kept. The music exports answer 0 and null here.
 */
#include "shell/kit/velk_kit.h"

#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

namespace velk_kit {
namespace {

// Atomic because an action may run on another thread than the install; perform loads it once, so
// the pointer it tests is the one it calls.
std::atomic<VelkIntentLink> g_deliver{nullptr};

// Start and stop actions can share a host, and the query tells them apart. An intent without a row
// would get a link with no host.
constexpr IntentInfo kIntents[12] = {
    {Intent::TalkToVelk, "TalkToVelk", "Talk to Velk", "talk"},
    {Intent::AskVelk, "AskVelk", "Ask Velk", "ask"},
    {Intent::TypeToVelk, "TypeToVelk", "Type to Velk", "type"},
    {Intent::DictateWithVelk, "DictateWithVelk", "Dictate with Velk", "dictate"},
    {Intent::ReadAloudWithVelk, "ReadAloudWithVelk", "Read Aloud with Velk", "read"},
    {Intent::StartFocus, "StartFocus", "Start a Focus Session", "focus"},
    {Intent::StopFocus, "StopFocus", "Stop Focusing", "focus"},
    {Intent::QuietVelk, "QuietVelk", "Quiet Velk", "quiet"},
    {Intent::StopQuiet, "StopQuiet", "End Velk's Quiet", "quiet"},
    {Intent::LiveCaptions, "LiveCaptions", "Live Captions", "captions"},
    {Intent::StopCaptions, "StopCaptions", "Stop Live Captions", "captions"},
    {Intent::ShowMirror, "ShowMirror", "Show the Mirror", "mirror"},
};

// A query item's name or value as it goes into the link. Only unreserved
// characters and a few harmless ones stay as they are; "&", "=", "+" and "#"
// are escaped so that the value reads back unchanged.
std::string query_encoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 0x7F give a table index from 0 to 15 and not a negative one.
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$'()*,;:@/?").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // "&" is 0x26 and becomes %26; a two-byte UTF-8 character becomes two such groups.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> query_items(Intent intent, const Parameters& p) {
  switch (intent) {
    // An empty question still sends its item, as "?q=".
    case Intent::AskVelk: return {{"q", p.question}};
    case Intent::StartFocus: return {{"minutes", std::to_string(p.minutes.value_or(25))}};
    case Intent::QuietVelk: return {{"minutes", std::to_string(p.minutes.value_or(60))}};
    case Intent::StopFocus:
    case Intent::StopQuiet:
    case Intent::StopCaptions: return {{"stop", "1"}};
    default: return {};
  }
}

}  // namespace

std::span<const IntentInfo> intents() { return kIntents; }

std::string link_of(Intent intent, const Parameters& parameters) {
  std::string link = "velkos://";
  for (const auto& info : kIntents)
    if (info.intent == intent) link += info.host;
  char sep = '?';
  for (const auto& [name, value] : query_items(intent, parameters)) {
    link += sep;
    link += query_encoded(name) + "=" + query_encoded(value);
    sep = '&';
  }
  return link;
}

void perform(Intent intent, const Parameters& parameters) {
  const std::string link = link_of(intent, parameters);
  if (VelkIntentLink deliver = g_deliver.load()) deliver(link.c_str());
}

}  // namespace velk_kit

extern "C" {

// Replaces any earlier callback; null turns delivery off.
void velk_kit_install(VelkIntentLink callback) { velk_kit::g_deliver.store(callback); }

int32_t velk_music_available(void) { return 0; }

char* velk_music_rhythm(const char*) { return nullptr; }

void velk_kit_free(char* text) { std::free(text); }

}
