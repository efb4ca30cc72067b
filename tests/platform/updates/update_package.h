// Small stand-ins for packages: bytes that pass the ELF header check.
#pragma once

#include <elf.h>

#include <cstring>
#include <string>
#include <string_view>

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

// The bytes of a version slot as our executables hold one: the marker, the
// version, NUL padding to 64 bytes.
inline std::string version_slot_bytes(std::string_view version) {
  std::string slot = "QUENDREL-VERSION=" + std::string(version);
  slot.resize(64, '\0');
  return slot;
}

// A tiny ELF (see above) that records `version` in a slot after its header:
// it passes every check of its bytes, but it cannot run.
inline std::string versioned_elf(std::size_t size, std::string_view version) {
  std::string bytes = tiny_elf(size);
  const std::string slot = version_slot_bytes(version);
  bytes.replace(100, slot.size(), slot);
  return bytes;
}

}  // namespace quendrel::testing
