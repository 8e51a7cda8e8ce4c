// Puts the identity of the build into the file of each target it is compiled
// into (`velk`, every module, every helper program; velk_build_note in
// apps/desktop/native/CMakeLists.txt), as the section ".velk_build", which
// is read from the file before any of it runs (platform/file_build.h).
#include "platform/build_identity.h"

[[gnu::used, gnu::section(".velk_build")]] static const char velk_build_note[] = VELK_BUILD_IDENTITY;
