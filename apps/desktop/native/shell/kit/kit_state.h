#pragma once
// The kit's state, which the test controls in shell/stand_in/kit.h empty.
#include <mutex>
#include <string>
#include <vector>

#include "shell/kit/kit.h"

namespace kit {

// The app and the early list share one lock, so that a link can never be
// appended to the list after `attach` has emptied it for the last time.
struct Early {
  std::mutex mu;
  tk::App* app = nullptr;
  std::vector<std::string> links;
};

// Never destroyed: intents may arrive on the platform's threads at exit.
Early& early();

}  // namespace kit
