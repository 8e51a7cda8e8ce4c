#pragma once
// The module of text recognition: Tesseract, Leptonica and OpenMP.
#include "platform/text_recognition.h"

namespace platform::recognition_module {

inline constexpr const char* kFile = "libvelk_recognition.so";
inline constexpr const char* kEntry = "velk_recognition_module";

struct Table {
  decltype(&platform::recognize_text) recognize_text;
};

}  // namespace platform::recognition_module
