#pragma once
// Moments as the operator's commands and the JSON they print show them:
// ISO 8601 with the zone offset of the process's local time
// ("2026-12-14T02:00:00+08:00"), or for a terminal the same local date and
// time with the offset after a blank ("2026-12-14 02:00:00 +08:00"). A
// reader in another zone gets the same instant, and a table never mixes
// two zones without saying so.
//
// The local zone is the C library's (TZ, else /etc/localtime). Safe from any
// thread (localtime_r, timegm).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// "2026-12-14T02:00:00+08:00" (whole seconds; "+00:00" for UTC).
std::string IsoLocalTime(std::chrono::system_clock::time_point t);
// The same appended to `out`.
void AppendIsoLocalTime(std::string& out, std::chrono::system_clock::time_point t);
// "2026-12-14 02:00:00 +08:00".
std::string DisplayLocalTime(std::chrono::system_clock::time_point t);
// The offset of local time at `t`, "+08:00" or "-05:30".
std::string LocalUtcOffset(std::chrono::system_clock::time_point t);

// The moment `ms` milliseconds after the epoch; nothing when it lies beyond
// what the clock can hold (before 1678 or after 2261), as in a damaged file.
std::optional<std::chrono::system_clock::time_point> MomentOfMilliseconds(long long ms);

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM"/"-HH:MM" (a blank
// may stand for the "T"). Nothing for any other text, nor for a moment the
// clock cannot hold.
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text);
// The same text shown as "YYYY-MM-DD HH:MM:SS +HH:MM", in the zone it was
// written in; empty when the text is not such a moment.
std::string DisplayIsoTime(std::string_view text);
