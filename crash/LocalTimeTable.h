#pragma once
// Local time inside a signal handler. The C library's local-time functions
// take locks and may read files, so the offsets from UTC (with the moments
// they change, daylight saving) are worked out at start-up for the years
// ahead and the handler only looks them up.

#include <ctime>

// Works out the offsets from `from` on, for about ten years. Call at start-up,
// outside any signal handler; calling it again replaces the table.
void PrepareLocalTime(std::time_t from) noexcept;

// Seconds east of UTC at `when` by the prepared table (0 when nothing was
// prepared). Async-signal-safe.
long LocalOffsetAt(std::time_t when) noexcept;

// Formats `when` in local time as "%Y%m%d%H%M%S" into `out` (14 digits and a
// terminating zero). Async-signal-safe.
void FormatLocalTimeStamp(std::time_t when, char (&out)[15]) noexcept;
