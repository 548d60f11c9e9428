#pragma once
// Messages of the service's long-lived threads.

#include "platform/ThreadMessage.h"

// First parameter of a thread's own command message that asks it to stop:
// the same for every long-lived thread.
inline constexpr std::uintptr_t CMD_THREAD_QUIT = WM_USER + 50;  // 1074

// The scheduler's command message and its codes.
inline constexpr std::uint32_t WM_TASK_COMMAND = WM_USER + 100;         // 1124
inline constexpr std::uintptr_t CMD_RELOAD_ALL_TASK = WM_USER + 101;    // 1125
inline constexpr std::uintptr_t CMD_RELOAD_TASK = WM_USER + 102;        // 1126, second parameter: the task id
inline constexpr std::uintptr_t CMD_RELOAD_EXTUSER = WM_USER + 103;     // 1127
