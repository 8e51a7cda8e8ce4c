// The module's entry; https.cpp does the work.
#include "platform/linux/https_module.h"
#include "platform/linux/modules.h"
#include "platform/this_build.h"

VELK_MODULE_ENTRY const platform::https_module::Table* velk_https_module() {
  static const platform::https_module::Table table{platform::kThisBuild, &platform::https::get};
  return &table;
}
