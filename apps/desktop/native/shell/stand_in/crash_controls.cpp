/*
 * Restores the saved signal, terminate and panic hooks, then clears the install state, all under
 * the hooks' lock.
 */
#include "shell/crash_hooks.h"
#include "shell/stand_in/crash.h"

#include "toolkit/app.h"

namespace crash::stand_in {

void uninstall() {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  // Without this, a second call would put back hooks that were already moved out.
  if (!h.installed) return;
  h.ready = false;
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kFatalSignals[i], &h.previous_signal[i], nullptr);
  std::set_terminate(h.previous_terminate);
  tk::set_job_panic_hook(std::move(h.previous_job));
  tk::set_panic_hook(std::move(h.previous_panic));
  h.previous_job = {};
  h.previous_panic = {};
  h.folder.clear();
  h.installed = false;
  g_fatal_recorded = false;
  g_signal_writing = false;
}

}  // namespace crash::stand_in
