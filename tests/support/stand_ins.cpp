#include "stand_ins.h"

#include "common/stand_in/programs.h"
#include "files/stand_in/seam.h"
#include "platform/linux/stand_in/accessibility.h"
#include "platform/linux/stand_in/app_bundle.h"
#include "platform/linux/stand_in/audio_hardware.h"
#include "platform/linux/stand_in/data_detector.h"
#include "platform/linux/stand_in/event_store.h"
#include "platform/linux/stand_in/installed_apps.h"
#include "platform/linux/stand_in/key_events.h"
#include "platform/linux/stand_in/opener.h"
#include "platform/linux/stand_in/pasteboard.h"
#include "platform/linux/stand_in/permissions.h"
#include "platform/linux/stand_in/player_notices.h"
#include "platform/linux/stand_in/power_sources.h"
#include "platform/linux/stand_in/remote_commands.h"
#include "platform/linux/stand_in/running_apps.h"
#include "platform/linux/stand_in/screens.h"
#include "platform/linux/stand_in/services_provider.h"
#include "platform/linux/stand_in/system_events.h"
#include "platform/linux/stand_in/system_facts.h"
#include "shell/stand_in/crash.h"
#include "shell/stand_in/kit.h"
#include "shell/stand_in/services.h"

namespace stand_in {

void reset_all() {
  namespace ps = platform::stand_in;
  ps::ax::reset();
  ps::reset_running_executable();
  ps::reset_detector();
  // Monitors and screen observers the program installed stay: they are its
  // own, and it removes them itself.
  ps::refuse_key_monitors(false, false);
  ps::clear_posted_keys();
  ps::fail_event_source(false);
  ps::fail_key_events(false);
  // An empty value replaces the hook a test may have set, so no callback into a finished test's
  // locals stays behind.
  ps::on_key_posted({});
  ps::clear_opener();
  ps::event_store::reset();
  ps::reset_general();
  // Default-made grants: a test that needs one sets it afterwards, as the screen scene does with
  // trust(true) in SetUp.
  ps::set_grants({});
  ps::reset_accessibility_prompts();
  ps::reset_workspace();
  ps::reset_installed_apps();
  ps::reset_screens();
  ps::reset_services();
  ps::reset_system_events();
  ps::reset_system_facts();
  ps::reset_power_sources();
  ps::reset_player_notices();
  ps::remote::reset();
  ps::audio::reset();
  actions::programs::stand_in::reset_overrides();
  crash::stand_in::uninstall();
  kit::stand_in::reset();
  services::stand_in::reset();
  files::seam::stand_in::reset();
}

}  // namespace stand_in
