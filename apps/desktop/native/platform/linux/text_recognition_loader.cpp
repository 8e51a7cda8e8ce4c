// Text recognition as the program runs it: through its module, opened at the
// first recognition.
#include "platform/linux/modules.h"
#include "platform/linux/text_recognition_module.h"

namespace platform {

velk::Result<std::vector<RecognizedLine>> recognize_text(const std::string& path) {
  namespace m = recognition_module;
  static const m::Table* const module = modules::table<m::Table>(m::kFile, m::kEntry);
  if (!module) return velk::Err{"Text recognition is not available."};
  return module->recognize_text(path);
}

}  // namespace platform
