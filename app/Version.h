#pragma once
// The service's version: logged at start, written to SYS_PARA, shown in the
// usage text and carried in crash-dump file names.
inline constexpr const char* ProgramVersion = "2018.01.31";
