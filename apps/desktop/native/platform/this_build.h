#pragma once
// The stamp of the build being compiled, for a module's table to carry and
// for the code that opens a module to compare with. Only those files include
// it: the identity changes with every commit. (platform/build_identity.h is
// made in the build folder, by apps/desktop/native/CMakeLists.txt.)
#include "platform/build_identity.h"
#include "platform/module_stamp.h"

namespace platform {

// Internal to each file that includes it (not inline): a module's stamp is its
// own, never one that the program it is loaded into would stand in for.
constexpr ModuleStamp kThisBuild{kModuleTag, VELK_BUILD_IDENTITY};

}  // namespace platform
