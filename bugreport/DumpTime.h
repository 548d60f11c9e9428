#pragma once
// The moment of a crash, read back from the name of its dump file.
//
// Dump files are named <prefix>_<YYYYmmddHHMMSS>.dmp with the local time of
// the crash, for example VovodeRoza_2015_20180131_20240315093000.dmp. The
// time field is the part of the file name (the last path component) after
// its last "_" (from the start when there is none) and before its last ".".

#include <cstdint>
#include <optional>
#include <string_view>

// The time field of the file name in `path`, as local time (daylight saving
// decided by the time-zone rules), in seconds since 1970-01-01 UTC. None when
// the field is not exactly 14 decimal digits, names no real calendar moment
// (month 13, 31 April, hour 24, ...) or lies outside 1970..2106 (what an
// unsigned 32-bit count of seconds holds). Takes any bytes; never throws.
std::optional<std::uint32_t> DumpTimeFromName(std::string_view path);
