#pragma once
// Messages of the bug-report thread and of its upload threads.

#include "platform/ThreadMessage.h"
#include "tasks/TaskMessages.h"  // CMD_THREAD_QUIT, the stop code of every long-lived thread

// The bug-report thread's command message; wParam CMD_THREAD_QUIT stops it,
// any other code is ignored.
inline constexpr std::uint32_t WM_BUGREPORT_COMMAND = WM_USER + 400;  // 1424

// To an upload thread: run the upload once (wParam: the starting thread, not
// used; lParam 0), then end when the thread is set to end after one upload.
inline constexpr std::uint32_t WM_UPLOAD_START = WM_USER + 401;  // 1425
// To the bug-report thread from an upload thread that has finished (wParam:
// the upload thread's id): a place for the next waiting dump is free.
inline constexpr std::uint32_t WM_UPLOAD_ENDED = WM_USER + 402;  // 1426
// To an upload thread: end.
inline constexpr std::uint32_t WM_UPLOAD_QUIT = WM_USER + 403;  // 1427
