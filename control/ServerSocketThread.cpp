/*
 * Runs the control-port listener on a message thread of its own. InitInstance opens the socket and
 * watches it for reading. OnReadable reads datagrams until the loop has other work. A
 * CMD_THREAD_QUIT message closes the socket and posts WM_QUIT. The application's atomic listener
 * id is shared by the starter, the thread and the stopper: a failed start resets it to 0 only
 * while it still holds this thread's id, and a stop takes it before messaging.
 */
#include "control/ServerSocketThread.h"

#include "control/ControlMessages.h"
#include "log/ErrorText.h"
#include "log/ServiceLog.h"
#include "platform/SocketLibrary.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/TaskMessages.h"

CServerSocketThread::CServerSocketThread(int port, ThreadId schedulerThread, std::shared_ptr<CTaskBoard> board,
                                         CDbConnection& db, std::atomic<ThreadId>* listenerThread,
                                         tagControlSettings settings)
    : port_(port),
      listenerThread_(listenerThread),
      m_socket(tagControlContext{schedulerThread, std::move(board), &db, std::move(settings)}) {
  SetStopRequest(WM_SOCKET_COMMAND, CMD_THREAD_QUIT);
}

// The thread machinery signals ThreadEndedEvent after the object is gone;
// m_socket closes with it.
CServerSocketThread::~CServerSocketThread() { SetReadWakeUp({}); }

void CServerSocketThread::ForgetThisThread() {
  if (listenerThread_ == nullptr) return;
  ThreadId self = CurrentMessageThreadId();
  // compare_exchange_strong writes 0 only when the reference equals this thread's id, so a
  // reference already naming another thread, or already 0, is left as it is.
  listenerThread_->compare_exchange_strong(self, 0);
}

bool CServerSocketThread::InitInstance() {
  if (!InitSocketLibrary()) {
    ForgetThisThread();
    WriteLog(1024, "Socket初始化失败！");
    return false;
  }
  if (!m_socket.Create(port_) || !WatchReadable(m_socket.Descriptor())) {
    // errno is saved before Close, which may overwrite it, so the log names the create or watch
    // failure.
    const int error = errno;
    m_socket.Close();
    ForgetThisThread();
    WriteLog(5012, "不能创建端口 %d(%s)", port_, GetErrorText(error).c_str());
    return false;
  }
  // Between datagrams the thread waits in the socket's own receive; a
  // message or a pause wakes it with an empty datagram of its own.
  if (m_socket.CanWakeUp()) SetReadWakeUp([this] { m_socket.SendWakeUp(); });
  WriteLog(1024, "开始监听端口 %d", port_);
  return true;
}

void CServerSocketThread::OnThreadMessage(const ThreadMessage& message) {
  if (message.message == WM_SOCKET_COMMAND) OnControlMessage(message.wParam, message.lParam);
}

void CServerSocketThread::OnControlMessage(std::uintptr_t code, std::intptr_t value) {
  (void)value;
  if (code != CMD_THREAD_QUIT) return;
  // The wake-up callback is dropped before the socket closes, so nothing calls SendWakeUp on a
  // closed socket.
  SetReadWakeUp({});
  StopWatching();
  m_socket.Close();
  WriteLog(1024, "停止监听端口 %d", port_);
  PostThreadMessage(CurrentMessageThreadId(), WM_QUIT, 0, 0);
}

void CServerSocketThread::OnReadable(int fd) {
  (void)fd;
  m_socket.OnReceive(0);
  // The next datagrams are awaited here, each handled as it comes, until the
  // loop has something to do.
  while (BeginBlockingRead()) {
    m_socket.ReceiveWaiting();
    EndBlockingRead();
  }
}

ThreadId StartServerSocketThread(int port, ThreadId schedulerThread, std::shared_ptr<CTaskBoard> board,
                                 CDbConnection& db, std::atomic<ThreadId>& listenerThread,
                                 tagControlSettings settings) {
  auto* thread = CreateSuspendedMessageThread<CServerSocketThread>(port, schedulerThread, std::move(board), db,
                                                                   &listenerThread, std::move(settings));
  if (thread == nullptr) {
    listenerThread.store(0);
    return 0;
  }
  const ThreadId id = thread->GetThreadId();
  // The id is stored before the thread is resumed, so a start routine that fails finds its own id
  // there and can clear it.
  listenerThread.store(id);
  if (!thread->ResumeThread()) {
    listenerThread.store(0);
    delete thread;
    return 0;
  }
  return id;
}

void StopServerSocketThread(std::atomic<ThreadId>& listenerThread) {
  // exchange takes the id and leaves 0 in one step, so a second stop, or a stop after a failed
  // start, returns here without posting or waiting.
  const ThreadId id = listenerThread.exchange(0);
  if (id == 0) return;
  PostThreadMessage(id, WM_SOCKET_COMMAND, CMD_THREAD_QUIT, 0);
  ThreadEndedEvent.WaitFor(id);
}
