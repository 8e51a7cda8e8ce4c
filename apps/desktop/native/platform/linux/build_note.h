#pragma once
// Puts the identity of the build into a helper program's file, as the
// section ".velk_build", which the program that starts it reads through the
// descriptor it checked (platform/own_files.h). Written once in each helper
// program, at file scope.
#include "platform/build_identity.h"

#define VELK_BUILD_NOTE \
  [[gnu::used, gnu::section(".velk_build")]] static const char velk_build_note[] = VELK_BUILD_IDENTITY
