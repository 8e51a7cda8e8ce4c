#pragma once
// Which build made a file of the program's own: `velk`, a module, a helper
// program. Each carries the identity of its build (platform/build_identity.h)
// in its ELF section ".velk_build" (platform/linux/build_note.cpp), which is
// read from the file as it lies: nothing of it is loaded or run, so a file of
// another build is found out before any of its code could run.
//
// Plain C library calls only: velk-mac reads its sound module's with the
// same code.
#include <optional>
#include <string>

namespace platform {

// The build named by the file open at `fd`; nothing when it names none or is
// no ELF file of this machine. Bounded: the file may be anything.
std::optional<std::string> file_build(int fd);

}  // namespace platform
