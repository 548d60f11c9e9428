#pragma once
// CServerSocketThread: the control-port listener. One long-lived message
// thread that owns the UDP socket (m_socket) and waits on it and on its
// message queue together: readable datagrams and thread messages are
// dispatched one at a time in arrival order, so datagrams are handled
// strictly one after another, each with its answer, and a stop request waits
// for the datagram in hand.
//
// Start (StartServerSocketThread below): the thread is created suspended,
// its id stored in the application's reference, then it is resumed; its
// start routine opens the socket. A start that fails logs why and clears the
// reference (only if it still holds this thread's id) before the thread ends,
// so shutdown neither messages nor waits for it; the service runs on without
// a control port.
//
// Stop (StopServerSocketThread): WM_SOCKET_COMMAND with CMD_THREAD_QUIT
// closes the socket, logs "停止监听端口 <port>" and ends the loop after the
// messages already queued; then wait for ThreadEndedEvent of its id.

#include <atomic>
#include <memory>

#include "control/ServerSocket.h"
#include "platform/MessageThread.h"

class CDbConnection;
class CTaskBoard;

class CServerSocketThread : public CMessageThread {
 public:
  // `port`: the control port. `schedulerThread`: receives the reload
  // commands. `board`: the scheduler's task lists. `db`: the shared
  // connection (outlives the thread). `listenerThread`: the application's
  // reference to this thread, cleared on a failed start; may be null.
  // `settings`: the [Control] section of Service.ini.
  CServerSocketThread(int port, ThreadId schedulerThread, std::shared_ptr<CTaskBoard> board, CDbConnection& db,
                      std::atomic<ThreadId>* listenerThread, tagControlSettings settings = {});
  ~CServerSocketThread() override;

 protected:
  // Opens the socket and starts watching it.
  bool InitInstance() override;
  void OnThreadMessage(const ThreadMessage& message) override;
  void OnReadable(int fd) override;

 private:
  void OnControlMessage(std::uintptr_t code, std::intptr_t value);
  // Clears the application's reference if it still names this thread.
  void ForgetThisThread();

  const int port_;
  std::atomic<ThreadId>* const listenerThread_;
  CServerSocket m_socket;
};

// Starts the listener as the application does: created suspended, the id
// stored in `listenerThread`, then resumed. Returns the id, 0 (and
// `listenerThread` clear) when the thread could not be created or started.
// A start routine that fails later clears `listenerThread` by itself.
ThreadId StartServerSocketThread(int port, ThreadId schedulerThread, std::shared_ptr<CTaskBoard> board,
                                 CDbConnection& db, std::atomic<ThreadId>& listenerThread,
                                 tagControlSettings settings = {});

// Stops the listener named by `listenerThread`, if any, and waits without
// limit until it has ended; `listenerThread` is clear afterwards.
void StopServerSocketThread(std::atomic<ThreadId>& listenerThread);
