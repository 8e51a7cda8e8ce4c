#pragma once
// The heavy libraries of a few services (PDFs, PipeWire, the data detectors,
// HTTPS) live in modules, each opened when its service is first used, so that
// a start loads none of them. A module exports one C
// function that answers its table: the service's functions, as the service's
// header declares them. The program's side of a service forwards each call
// through that table. Where a module is looked for, whose it must be and
// which build (checked before it is loaded): platform/own_files.h.
#include <dlfcn.h>

namespace platform::modules {

// The module `file`, opened on first use and kept open for the process's
// life; null when it cannot be loaded, the reason logged once.
void* open(const char* file);

// The table that the module's function `entry` answers; null when the module
// cannot be loaded or has no such function.
template <class Table>
const Table* table(const char* file, const char* entry) {
  void* handle = open(file);
  if (!handle) return nullptr;
  auto* answer = reinterpret_cast<const Table* (*)()>(::dlsym(handle, entry));
  return answer ? answer() : nullptr;
}

}  // namespace platform::modules

// A module's table function, exported from a module whose other symbols are
// hidden.
#define VELK_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
