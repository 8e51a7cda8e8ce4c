/*
 * Lists the audio commands the front end can call and the steps this part adds to the program's
 * slots. The rows pair a command's name with its function, where it runs and its argument names.
 */
#include "audio/commands.h"

#include "audio/beat.h"
#include "audio/nowplaying.h"
#include "audio/speaking.h"
#include "audio/system_tap.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace audio {

namespace {

std::vector<tk::cmd::Row> rows() {
  using namespace tk::cmd;
  using tk::Json;
  // Argument names follow the order of the function's parameters after the app, so a swap here
  // would hand `title` to `line`.
  return {
      row("list_audio_processes", main_thread, audio::list_audio_processes),
      row("music_beat", actions_off_main, beat::music_beat, param<std::string>("player")),
      row("probe_system_audio", off_main, audio::probe_system_audio),
      row("start_system_tap", off_main, audio::start_tap, param<uint32_t>("sampleRate")),
      row("stop_system_tap", off_main, audio::stop_tap),
      row("voice_now_playing", main_thread, speaking::voice_now_playing, param<bool>("on"), param<std::string>("title"),
          param<std::string>("line")),
  };
}

}  // namespace

// The lambda drops whatever `stop_tap` returns, as the slot has no use for it.
hub::Subsystem subsystem() {
  return {rows(),
          {hub::states<SystemTap>(hub::Slot::TapState),
           {hub::Slot::NowPlaying, nowplaying::install},
           {hub::Slot::StopTap, [](tk::App& app) { stop_tap(app); }}}};
}

}  // namespace audio
