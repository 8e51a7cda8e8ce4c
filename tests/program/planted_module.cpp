// A module of another build, for the tests to put where the program looks for
// its own: under each name the program opens, it answers a table stamped with
// another build (or, built with VELK_PLANTED_UNSTAMPED, one that begins with a
// function, as tables did before they carried a stamp). Whatever calls into
// it ends the process loudly. When VELK_TEST_PLANTED_MARK names a file,
// loading the module makes that file, so a test can tell whether the module
// was loaded at all.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/module_stamp.h"

namespace {

[[noreturn]] void called() {
  std::fputs("a planted module was called\n", stderr);
  std::abort();
}

using Function = void (*)();

struct Table {
#ifndef VELK_PLANTED_UNSTAMPED
  platform::ModuleStamp stamp{platform::kModuleTag, "another build"};
#endif
  Function functions[16] = {called, called, called, called, called, called, called, called,
                            called, called, called, called, called, called, called, called};
};

const Table table;

__attribute__((constructor)) void mark() {
  if (const char* mark = std::getenv("VELK_TEST_PLANTED_MARK")) {
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

#define PLANTED extern "C" __attribute__((visibility("default")))

PLANTED const void* velk_recognition_module() { return &table; }
PLANTED const void* velk_pdf_module() { return &table; }
PLANTED const void* velk_pipewire_module() { return &table; }
PLANTED const void* velk_detectors_module() { return &table; }
PLANTED const void* velk_https_module() { return &table; }
PLANTED const void* velk_display_module() { return &table; }
PLANTED const void* velk_mac_audio_stamp() { return &table; }
// What the display and sound modules exported before they were stamped: a
// program that calls them runs another build's code.
PLANTED void* velk_open_display_backend(void*) { called(); }
PLANTED int velk_mac_afinfo(int, char**) { called(); }
PLANTED int velk_mac_afconvert(int, char**) { called(); }
