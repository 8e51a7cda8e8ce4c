#include "platform/own_files.h"

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/app_bundle.h"
#include "platform/linux/trusted_file.h"
#include "platform/this_build.h"
#include "util/log.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// The file `name` of the folder, opened and checked; -1 with the reason.
int open_own_file(std::string_view name, std::string& why) {
  const auto folder = own_files_folder();
  if (!folder) {
    why = "the program's own path is unknown";
    return -1;
  }
  auto opened = trusted::open((*folder / name).string());
  if (opened.fd < 0) why = std::move(opened.why);
  return opened.fd;
}

bool read_at(int fd, void* into, size_t size, uint64_t offset) {
  return ::pread(fd, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The text of the section `wanted` of the ELF file open at `fd`; nothing when
// it has none or is no ELF file of this machine. Bounded: the file may be
// anything.
std::optional<std::string> section_text(int fd, const char* wanted) {
  Elf64_Ehdr header{};
  if (!read_at(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
      header.e_shnum > 4096 || header.e_shstrndx >= header.e_shnum)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) return std::nullopt;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_size == 0 || names.sh_size > (1u << 20)) return std::nullopt;
  std::string table(names.sh_size, '\0');
  if (!read_at(fd, table.data(), table.size(), names.sh_offset)) return std::nullopt;
  table.back() = '\0';
  for (const auto& s : sections) {
    if (s.sh_name >= table.size() || std::strcmp(table.c_str() + s.sh_name, wanted) != 0) continue;
    if (s.sh_size > 256 || s.sh_type == SHT_NOBITS) return std::nullopt;
    std::string text(s.sh_size, '\0');
    if (!read_at(fd, text.data(), text.size(), s.sh_offset)) return std::nullopt;
    text.resize(std::strlen(text.c_str()));
    return text;
  }
  return std::nullopt;
}

// A helper program, checked: the person's own and of this build (the
// section its build note puts there, platform/linux/build_note.h).
int open_own_program(std::string_view name, std::string& why) {
  const int fd = open_own_file(name, why);
  if (fd < 0) return -1;
  const auto build = section_text(fd, ".velk_build");
  if (build == kThisBuild.build) return fd;
  why = build ? "it was made by another build" : "it carries no build of Velk's";
  ::close(fd);
  return -1;
}

}  // namespace

std::optional<fs::path> own_files_folder() {
  const auto program = running_executable();
  if (!program || !program->is_absolute()) return std::nullopt;
  if (const auto bundle = bundle_of(*program)) return *bundle / kBundleResources;
  return program->parent_path();
}

void* open_own_library(std::string_view name, std::string& why) {
  const int fd = open_own_file(name, why);
  if (fd < 0) return nullptr;
  // The descriptor stays open as long as the library is loaded, which is
  // for good: the loader knows a library by the name it was opened under,
  // and would take another file opened later under the same number for it.
  void* handle = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    why = error ? error : "it could not be loaded";
    ::close(fd);
  }
  return handle;
}

bool this_build(const ModuleStamp& stamp, std::string& why) {
  if (stamp.tag != kModuleTag) {
    why = "its table carries no build";
    return false;
  }
  if (!stamp.build || std::strcmp(stamp.build, kThisBuild.build) != 0) {
    why = "it was made by another build";
    return false;
  }
  return true;
}

Runnable own_program(std::string_view name) {
  std::string why;
  velk::Fd fd(open_own_program(name, why));
  if (!fd) {
    velk::log("helpers", "{} cannot be run: {}", name, why);
    return {};
  }
  std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd.get());
  return {std::move(path), std::move(fd)};
}

}  // namespace platform
