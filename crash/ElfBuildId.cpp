#include "crash/ElfBuildId.h"

#include <elf.h>
#include <sys/uio.h>

#include "crash/RawSyscall.h"

namespace {

// Copies memory of this process through the kernel: an address that cannot
// be read (unmapped, or a file mapping beyond the file's end) gives an
// error instead of a signal. The caller's own process may always be read,
// and the dump helper shares the crashed process's memory.
bool SafeCopy(tagProcessMaps& maps, std::uint64_t address, void* out, std::size_t size) {
  if (!maps.IsReadable(address, size)) return false;
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return rawsys::Sys(SYS_process_vm_readv, rawsys::GetPid(), &local, 1, &remote, 1, 0) == static_cast<long>(size);
}

template <class T>
bool Load(tagProcessMaps& maps, std::uint64_t address, T& out) {
  return SafeCopy(maps, address, &out, sizeof out);
}

std::uint64_t Align4(std::uint64_t value) { return (value + 3) & ~std::uint64_t{3}; }

// Looks through the notes in [address, address + size) for the GNU build id.
bool FindBuildIdNote(tagProcessMaps& maps, std::uint64_t address, std::uint64_t size,
                     std::uint8_t (&id)[kMaxBuildIdSize], std::size_t& length) {
  std::uint64_t at = address;
  const std::uint64_t end = address + size;
  while (at + sizeof(Elf64_Nhdr) <= end) {
    Elf64_Nhdr note;
    if (!Load(maps, at, note)) return false;
    const std::uint64_t name = at + sizeof note;
    const std::uint64_t desc = name + Align4(note.n_namesz);
    const std::uint64_t next = desc + Align4(note.n_descsz);
    if (next > end || next <= at) return false;
    char owner[4];
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && Load(maps, name, owner) && owner[0] == 'G' &&
        owner[1] == 'N' && owner[2] == 'U' && owner[3] == '\0' && note.n_descsz <= kMaxBuildIdSize &&
        SafeCopy(maps, desc, id, note.n_descsz)) {
      length = note.n_descsz;
      return true;
    }
    at = next;
  }
  return false;
}

}  // namespace

bool ReadElfBuildId(tagProcessMaps& maps, std::uint64_t base, std::uint8_t (&id)[kMaxBuildIdSize],
                    std::size_t& length) noexcept {
  length = 0;
  Elf64_Ehdr header;
  if (!Load(maps, base, header)) return false;
  if (header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
      header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  // The load bias: where the first loadable segment was put, less its
  // address in the file's own numbering.
  std::uint64_t firstVaddr = ~std::uint64_t{0};
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!Load(maps, base + header.e_phoff + i * sizeof segment, segment)) return true;
    if (segment.p_type == PT_LOAD && segment.p_offset == 0 && segment.p_vaddr < firstVaddr) {
      firstVaddr = segment.p_vaddr;
    }
  }
  if (firstVaddr == ~std::uint64_t{0}) firstVaddr = 0;
  const std::uint64_t bias = base - (firstVaddr & ~std::uint64_t{0xfff});
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!Load(maps, base + header.e_phoff + i * sizeof segment, segment)) break;
    if (segment.p_type != PT_NOTE) continue;
    if (FindBuildIdNote(maps, bias + segment.p_vaddr, segment.p_memsz, id, length)) break;
  }
  return true;
}
