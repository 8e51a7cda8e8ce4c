// The module's entry; text_recognition.cpp does the work.
#include "platform/linux/text_recognition_module.h"
#include "platform/linux/modules.h"

VELK_MODULE_ENTRY const platform::recognition_module::Table* velk_recognition_module() {
  static const platform::recognition_module::Table table{&platform::recognize_text};
  return &table;
}
