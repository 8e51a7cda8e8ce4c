// The module's entry; https.cpp does the work.
#include "platform/linux/https_module.h"
#include "platform/linux/modules.h"

VELK_MODULE_ENTRY const platform::https_module::Table* velk_https_module() {
  static const platform::https_module::Table table{&platform::https::get};
  return &table;
}
