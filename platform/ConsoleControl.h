#pragma once
// Console control events of a program run in the foreground: SIGINT is
// Ctrl-C (0), SIGQUIT Ctrl-Break (1), SIGHUP the console closing (2). While
// at least one handler is registered, these signals are caught and each is
// handed, on a thread of its own (never inside the signal handler), to the
// handlers from the last registered to the first until one returns true.
// When none does, the signal's default action ends the process.

#include <cstdint>

inline constexpr uint32_t CTRL_C_EVENT = 0;
inline constexpr uint32_t CTRL_BREAK_EVENT = 1;
inline constexpr uint32_t CTRL_CLOSE_EVENT = 2;

using ConsoleCtrlHandlerFunction = bool (*)(uint32_t ctrlType);

// Add or remove a handler; 0 or an errno value. Removing the last one
// restores the signals' previous handling and ends the event thread.
int AddConsoleCtrlHandler(ConsoleCtrlHandlerFunction handler);
int RemoveConsoleCtrlHandler(ConsoleCtrlHandlerFunction handler);
