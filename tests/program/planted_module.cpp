// A module of another build, for the tests to put where the program looks for
// its own: its file names another build in the section ".velk_build" (or,
// built with VELK_PLANTED_UNSTAMPED, names none, as a library of anyone's
// would), and under each name the program opens it answers a table. Whatever
// calls into it ends the process loudly. When VELK_TEST_PLANTED_MARK names a
// file, loading the module makes that file, so a test can tell whether any of
// its code ran.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifndef VELK_PLANTED_UNSTAMPED
[[gnu::used, gnu::section(".velk_build")]] static const char velk_build_note[] = "another build";
#endif

namespace {

[[noreturn]] void called() {
  std::fputs("a planted module was called\n", stderr);
  std::abort();
}

using Function = void (*)();

struct Table {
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

// Each entry has the type the program calls it by, as another build's would:
// only what the table holds differs.
namespace platform {
namespace pdf_module {
struct Table;
}
namespace audio_module {
struct Table;
}
namespace detectors_module {
struct Table;
}
namespace https_module {
struct Table;
}
}  // namespace platform
namespace tk {
struct DisplayModule;
class Backend;
}  // namespace tk

#define PLANTED extern "C" __attribute__((visibility("default")))

template <class Type>
const Type* answer() {
  return reinterpret_cast<const Type*>(&table);
}

PLANTED const platform::pdf_module::Table* velk_pdf_module() { return answer<platform::pdf_module::Table>(); }
PLANTED const platform::audio_module::Table* velk_pipewire_module() { return answer<platform::audio_module::Table>(); }
PLANTED const platform::detectors_module::Table* velk_detectors_module() {
  return answer<platform::detectors_module::Table>();
}
PLANTED const platform::https_module::Table* velk_https_module() { return answer<platform::https_module::Table>(); }
PLANTED const tk::DisplayModule* velk_display_module() { return answer<tk::DisplayModule>(); }
// What the display and sound modules export, or once did: a program that
// calls them runs another build's code.
PLANTED tk::Backend* velk_open_display_backend(void*) { called(); }
PLANTED int velk_mac_afinfo(int, char**) { called(); }
PLANTED int velk_mac_afconvert(int, char**) { called(); }
