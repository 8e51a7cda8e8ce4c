// The module's entry; detector_libraries.cpp does the work.
#include "platform/linux/detector_libraries.h"
#include "platform/linux/modules.h"

VELK_MODULE_ENTRY const platform::detectors_module::Table* velk_detectors_module() {
  namespace d = platform::detector_libraries;
  static const platform::detectors_module::Table table{&d::phone_numbers, &d::language};
  return &table;
}
