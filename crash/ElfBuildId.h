#pragma once
// The build id of an ELF file mapped into this process, read from its
// program headers and notes in memory. Every byte read is first checked
// against the memory map, so a damaged process cannot make the reader fault.

#include <cstddef>
#include <cstdint>

#include "crash/ProcessMaps.h"

constexpr std::size_t kMaxBuildIdSize = 64;

// `base`: where the file's first page (its ELF header) is mapped. Writes the
// id into `id` and its length into `length` (0 when the file has none).
// False when `base` does not hold a 64-bit ELF header.
bool ReadElfBuildId(tagProcessMaps& maps, std::uint64_t base, std::uint8_t (&id)[kMaxBuildIdSize],
                    std::size_t& length) noexcept;
