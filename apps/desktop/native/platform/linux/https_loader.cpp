// HTTPS as the program reaches it: through its module, opened at the first
// fetch.
#include "platform/linux/https_module.h"
#include "platform/linux/modules.h"

namespace platform::https {
namespace {

const https_module::Table* module() {
  static const https_module::Table* const table =
      modules::table<https_module::Table>(https_module::kFile, https_module::kEntry);
  return table;
}

}  // namespace

bool available() { return module() != nullptr; }

Fetched get(const std::string& url, const Limits& limits) {
  return available() ? module()->get(url, limits) : Fetched{};
}

}  // namespace platform::https
