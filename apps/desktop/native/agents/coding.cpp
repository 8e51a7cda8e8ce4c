#include "agents/coding.h"

#include "platform/running_apps.h"

namespace coding {

bool running(std::string_view bundle_identifier) {
  return !platform::running_apps_with_bundle_id(bundle_identifier).empty();
}

}  // namespace coding
