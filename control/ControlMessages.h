#pragma once
// The control-port listener's own thread message.

#include "platform/ThreadMessage.h"

// First parameter: what to do. The only code is CMD_THREAD_QUIT
// (tasks/TaskMessages.h), "stop"; the second parameter is 0.
inline constexpr std::uint32_t WM_SOCKET_COMMAND = WM_USER + 300;  // 1324
