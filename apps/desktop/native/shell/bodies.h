/*
 * Declares command handlers that share one signature: each takes the app and the call's arguments
 * and returns a Result around a Response. The common shape lets a table hold them all as one
 * function type.
 */
#pragma once
// Bodies of the shell's own commands, as the command table binds them.
#include "shell/args.h"
#include "toolkit/app.h"

namespace bodies {

using Out = velk::Result<tk::Response>;
using cmd::Args;

Out open_main_window(tk::App& app, const Args& args);
Out links_take(tk::App& app, const Args& args);
Out sign_in_take(tk::App& app, const Args& args);

// The signatures do not show which parameters a command expects, because these travel inside args.
// The compiler therefore cannot catch a caller and a body that disagree on a parameter's name or
// type.
Out tray_set_focus(tk::App& app, const Args& args);
Out tray_set_labels(tk::App& app, const Args& args);
Out tray_set_paused(tk::App& app, const Args& args);
Out tray_set_quiet(tk::App& app, const Args& args);
Out tray_set_status(tk::App& app, const Args& args);
Out tray_set_update(tk::App& app, const Args& args);

Out accessibility_trusted(tk::App& app, const Args& args);
Out screen_recording_allowed(tk::App& app, const Args& args);
Out request_screen_recording(tk::App& app, const Args& args);
Out mac_microphone_access(tk::App& app, const Args& args);
Out mac_request_microphone(tk::App& app, const Args& args);
Out mac_calendar_access(tk::App& app, const Args& args);
Out mac_todos_access(tk::App& app, const Args& args);
Out mac_automation(tk::App& app, const Args& args);
Out mac_about(tk::App& app, const Args& args);
Out mac_languages(tk::App& app, const Args& args);
Out mac_display_count(tk::App& app, const Args& args);
Out mac_idle_seconds(tk::App& app, const Args& args);

}  // namespace bodies
