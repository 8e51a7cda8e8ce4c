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
  return {
      unbuilt("list_audio_processes", main_thread),
      row("music_beat", actions_off_main, beat::music_beat, param<std::string>("player")),
      unbuilt("probe_system_audio", off_main),
      unbuilt("start_system_tap", off_main, param<uint32_t>("sampleRate")),
      unbuilt("stop_system_tap", off_main),
      row("voice_now_playing", main_thread, speaking::voice_now_playing, param<bool>("on"), param<std::string>("title"),
          param<std::string>("line")),
  };
}

}  // namespace

hub::Subsystem subsystem() {
  return {rows(), {hub::states<SystemTap>(hub::Slot::TapState), {hub::Slot::NowPlaying, nowplaying::install}}};
}

}  // namespace audio
