/*
 * Turns SIGINT, SIGQUIT and SIGHUP into console control events without running handlers inside the
 * signal handler. The signal handler only writes one byte naming the event to a pipe. A thread,
 * started when the first handler is added, reads those bytes and calls the registered handlers
 * from newest to oldest. State() keeps the handler list, the thread and the signal actions saved
 * at the first add, all under one mutex. Removing the last handler restores those actions and
 * writes a quit byte so the thread returns.
 */
#include "platform/ConsoleControl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ServiceThread.h"
#include "platform/SignalDispositions.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP};
constexpr char kQuitByte = 'q';

struct tagConsoleControl {
  std::mutex lock;  // guards handlers, the thread and the saved actions
  std::vector<ConsoleCtrlHandlerFunction> handlers;
  std::thread thread;
  struct sigaction saved[3];
};

tagConsoleControl& State() {
  static tagConsoleControl state;
  return state;
}

// Written by the signal handler: one byte per event (its control type).
// Created once and never closed, so a late signal never hits a reused
// descriptor.
int g_eventPipe[2] = {-1, -1};

void OnConsoleSignal(int sig) {
  // errno is saved and restored because write may change it under the interrupted code.
  int saved = errno;
  // Only the three signals of kSignals are installed, so '2' stands for SIGHUP; subtracting '0'
  // later gives the CTRL_*_EVENT value.
  char type = sig == SIGINT ? '0' : sig == SIGQUIT ? '1' : '2';
  ssize_t ignored = ::write(g_eventPipe[1], &type, 1);
  (void)ignored;
  errno = saved;
}

int SignalOf(char type) { return type == '0' ? SIGINT : type == '1' ? SIGQUIT : SIGHUP; }

void EventLoop() {
  for (;;) {
    char type = 0;
    ssize_t n = ::read(g_eventPipe[0], &type, 1);
    // The pipe is non-blocking, so an empty pipe gives EAGAIN; poll with no timeout waits for the
    // next byte instead of spinning.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{g_eventPipe[0], POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // The quit byte written by RemoveConsoleCtrlHandler, end of file or any other read error ends
    // the thread.
    if (n <= 0 || type == kQuitByte) return;
    std::vector<ConsoleCtrlHandlerFunction> handlers;
    {
      std::lock_guard guard(State().lock);
      // The handlers are copied under the lock and called without it, so a handler may add or
      // remove handlers without deadlocking.
      handlers = State().handlers;
    }
    if (handlers.empty()) continue;  // raised while the last handler went
    bool handled = false;
    for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) {
      handled = (*it)(static_cast<uint32_t>(type - '0'));
    }
    // Unclaimed: SIG_DFL is put back and the signal is sent again, so its default action ends the
    // process.
    if (!handled) {
      int sig = SignalOf(type);
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      ChangeSignalAction(sig, byDefault);
      ::kill(::getpid(), sig);
    }
  }
}

}  // namespace

int AddConsoleCtrlHandler(ConsoleCtrlHandlerFunction handler) {
  if (handler == nullptr) return EINVAL;
  tagConsoleControl& s = State();
  std::lock_guard guard(s.lock);
  if (g_eventPipe[0] < 0 && ::pipe2(g_eventPipe, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  if (s.handlers.empty()) {
    struct sigaction action;
    action.sa_handler = OnConsoleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Actions are saved only when the list goes from empty to non-empty, so s.saved keeps what was
    // installed before the first handler.
    for (int i = 0; i < 3; ++i) ChangeSignalAction(kSignals[i], action, &s.saved[i]);
    s.thread = StartThread(EventLoop);
  }
  s.handlers.push_back(handler);
  return 0;
}

int RemoveConsoleCtrlHandler(ConsoleCtrlHandlerFunction handler) {
  tagConsoleControl& s = State();
  std::thread ending;
  {
    std::lock_guard guard(s.lock);
    auto it = std::find(s.handlers.rbegin(), s.handlers.rend(), handler);
    if (it == s.handlers.rend()) return ENOENT;
    // std::next(it).base() is the forward iterator of the found element, so of duplicates the last
    // registered copy is removed.
    s.handlers.erase(std::next(it).base());
    if (!s.handlers.empty()) return 0;
    for (int i = 0; i < 3; ++i) ChangeSignalAction(kSignals[i], s.saved[i]);
    char quit = kQuitByte;
    ssize_t ignored = ::write(g_eventPipe[1], &quit, 1);
    (void)ignored;
    ending = std::move(s.thread);
  }
  // Joined outside the lock because EventLoop takes it to copy handlers. A handler that removes
  // the last handler runs on the event thread itself, which cannot join itself, so that thread is
  // detached instead.
  if (ending.joinable() && ending.get_id() != std::this_thread::get_id()) ending.join();
  if (ending.joinable()) ending.detach();
  return 0;
}
