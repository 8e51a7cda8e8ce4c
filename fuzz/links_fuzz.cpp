// The split of opened URLs into the sign-in answer and queued links.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "program/wire.h"
#include "shell/links.h"
#include "shell/startup.h"
#include "toolkit/headless/headless.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for all later ones, so each run has to take out what it put
  // in.
  static tk::App* app = [] {
    auto* a = new tk::App(tk::AppContext{"app.velk.fuzz", "Velk", "0.0.0", {}, nullptr},
                          std::make_unique<tk::HeadlessBackend>());
    tk::WindowConfig main;
    main.label = "main";
    (void)a->create_window(main);
    program::wire(*a);
    return a;
  }();
  // Splits the input at newlines. The last piece is added even when empty, so "a\n" gives "a" and
  // "".
  std::vector<std::string> urls;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      urls.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  urls.push_back(current);
  links::opened(*app, urls);
  if (links::take(*app).size() > links::kMaxWaiting) __builtin_trap();
  (void)links::take_sign_in(*app);
  // The backend lives as long as the app, and its record of sent messages would otherwise grow
  // with every input.
  static_cast<tk::HeadlessBackend&>(app->backend()).clear_sent();
  return 0;
}
