// libphonenumber and CLD2 as the program reaches them: through their module,
// opened at the first detection.
#include "platform/linux/detector_libraries.h"
#include "platform/linux/modules.h"

namespace platform::detector_libraries {
namespace {

const detectors_module::Table* module() {
  static const detectors_module::Table* const table =
      modules::table<detectors_module::Table>(detectors_module::kFile, detectors_module::kEntry);
  return table;
}

}  // namespace

std::optional<std::vector<PhoneNumber>> phone_numbers(std::string_view text, const std::string& region) {
  return module() ? module()->phone_numbers(text, region) : std::nullopt;
}

std::optional<std::string> language(std::string_view text) {
  return module() ? module()->language(text) : std::nullopt;
}

}  // namespace platform::detector_libraries
