/*
 * Reads the text in the .velk_build section of a 64-bit ELF file open at a descriptor. It goes
 * from the file header to the section headers, then to the table of their names, and last to the
 * section itself. Each size is bounded before memory is set aside for it, and a failed check or a
 * short read gives nothing.
 */
#include "platform/file_build.h"

#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace platform {
namespace {

// pread leaves the descriptor's own offset alone; fewer bytes than asked for count as failure.
bool read_at(int fd, void* into, size_t size, uint64_t offset) {
  return ::pread(fd, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

}  // namespace

std::optional<std::string> file_build(int fd) {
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
  // Ends the last name, so strcmp below cannot run past the table.
  table.back() = '\0';
  for (const auto& s : sections) {
    if (s.sh_name >= table.size() || std::strcmp(table.c_str() + s.sh_name, ".velk_build") != 0) continue;
    // A SHT_NOBITS section has no bytes in the file to read.
    if (s.sh_size > 256 || s.sh_type == SHT_NOBITS) return std::nullopt;
    std::string text(s.sh_size, '\0');
    if (!read_at(fd, text.data(), text.size(), s.sh_offset)) return std::nullopt;
    // Cuts at the first NUL: "ab" padded with two NULs becomes "ab".
    text.resize(std::strlen(text.c_str()));
    return text;
  }
  return std::nullopt;
}

}  // namespace platform
