#pragma once
// VelkKit, the intents module: twelve actions offered to Shortcuts, Siri and
// Spotlight. Each run of an action turns itself into a `velkos://` link and
// hands the link text to the callback the native side installed. The module
// talks to the native side only through the four exported functions below.
//
// Off the Mac there are no App Intents: this build of the module keeps the
// same exports and link making, and `perform` runs an action on the calling
// thread, standing for a worker of the platform's task pool.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

extern "C" {
// Takes the link as NUL-terminated UTF-8, valid only during the call.
typedef void (*VelkIntentLink)(const char* link);
// Takes the path of a WAV file; answers a text allocated with malloc, or NULL.
typedef char* (*VelkMusicRhythm)(const char* wav_path);
typedef void (*VelkKitFree)(char* text);

void velk_kit_install(VelkIntentLink callback);
int32_t velk_music_available(void);
char* velk_music_rhythm(const char* wav_path);
void velk_kit_free(char* text);
}

namespace velk_kit {

enum class Intent {
  TalkToVelk,
  AskVelk,
  TypeToVelk,
  DictateWithVelk,
  ReadAloudWithVelk,
  StartFocus,
  StopFocus,
  QuietVelk,
  StopQuiet,
  LiveCaptions,
  StopCaptions,
  ShowMirror,
};

struct IntentInfo {
  Intent intent;
  std::string_view type;
  std::string_view title;
  std::string_view host;
};

// The twelve, in the module's order.
std::span<const IntentInfo> intents();

// The parameters an action may hold: `question` of AskVelk, `minutes` of
// StartFocus (25 when not given) and QuietVelk (60 when not given).
struct Parameters {
  std::string question;
  std::optional<int64_t> minutes;
};

// The link an action sends: scheme "velkos", the host, and the query items
// percent-encoded, with no "?" when there are none.
std::string link_of(Intent intent, const Parameters& parameters = {});

// Runs an action: its link goes to the installed callback, if any.
void perform(Intent intent, const Parameters& parameters = {});

}  // namespace velk_kit
