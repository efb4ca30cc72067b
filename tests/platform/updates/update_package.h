// Small stand-ins for packages: bytes that pass the ELF header check.
#pragma once

#include <elf.h>

#include <cstring>
#include <string>

namespace quendrel::testing {

// An x86-64 ELF header followed by filler, `size` bytes in all (at least the
// header's 64).
inline std::string tiny_elf(std::size_t size, std::uint16_t machine = EM_X86_64) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = machine;
  header.e_version = EV_CURRENT;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  return bytes;
}

}  // namespace quendrel::testing
