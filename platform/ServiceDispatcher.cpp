/*
 * Runs the service side of the manager protocol inside a process the service manager launched.
 * AdoptManagerLaunch reads the launch variable once, and StartServiceCtrlDispatcher then opens the
 * control socket and runs the service main routine on its own thread. The dispatcher thread waits
 * in poll on three sources: control requests, SIGTERM through a self-pipe, and an eventfd that
 * SetServiceStatus and the ending main routine write to. Deliver checks each control against the
 * last reported status and calls the registered handler on the dispatcher's thread. All shared
 * state is the single tagDispatcher behind its mutex, and handlers are called with the mutex
 * released.
 */
#include "platform/ServiceDispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ServiceControlChannel.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceRunState.h"
#include "platform/ServiceThread.h"
#include "platform/SignalDispositions.h"
#include "platform/SystemDirectory.h"
#include "platform/SystemErrors.h"

namespace {

// The one handle Register gives out; SetServiceStatus accepts nothing else, and 0 means
// registration failed.
constexpr ServiceStatusHandle kStatusHandle = 1;

// The one dispatcher of the process.
struct tagDispatcher {
  std::mutex lock;  // guards everything below
  bool running = false;
  std::string dir;
  std::string key;
  std::string name;
  HandlerFunction handler = nullptr;
  HandlerExFunction handlerEx = nullptr;
  void* context = nullptr;
  tagServiceStatus status;
  bool serviceEnded = false;
  int wakeFd = -1;
};

tagDispatcher& Dispatcher() {
  static tagDispatcher dispatcher;
  return dispatcher;
}

// SIGTERM reaches the dispatcher through this pipe; it stays open for the
// life of the process, so a late signal never writes to a reused descriptor.
int g_termPipe[2] = {-1, -1};

void OnTerminateSignal(int) {
  int saved = errno;
  char byte = 1;
  // Only write is called here, with errno restored for the interrupted code; the pipe is
  // non-blocking, so a full pipe drops the byte instead of stalling the handler.
  ssize_t ignored = ::write(g_termPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

int InstallTerminateHandler() {
  static std::once_flag once;
  static int error = 0;
  // call_once creates the pipe and installs the handler once per process, and the first outcome is
  // returned to every later caller.
  std::call_once(once, [] {
    if (::pipe2(g_termPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = errno;
      return;
    }
    struct sigaction action;
    action.sa_handler = OnTerminateSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls that SIGTERM interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    error = ChangeSignalAction(SIGTERM, action);
  });
  return error;
}

void Drain(int fd) {
  char buffer[64];
  // Both descriptors read here are non-blocking, so the loop ends once they are empty, and several
  // signals or wakes collapse into one pass.
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void Wake(int fd) {
  uint64_t one = 1;
  // Adding 1 to the eventfd counter makes it readable until drained.
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

// Controls that map to 0 reach the handler whatever the accepted controls say.
uint32_t RequiredAccept(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_PARAMCHANGE:
      return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_ACCEPT_NETBINDCHANGE;
    default:
      return 0;
  }
}

// Checks `control` against the last status and hands it to the handler, on
// the dispatcher's thread. Returns the answer for the sender.
uint32_t Deliver(uint32_t control) {
  tagDispatcher& d = Dispatcher();
  HandlerFunction handler = nullptr;
  HandlerExFunction handlerEx = nullptr;
  void* context = nullptr;
  {
    std::lock_guard guard(d.lock);
    // Checks run in order: no handler, stopped, start or stop pending, then the accepted-controls
    // bit; each returns its own error to the sender without calling the handler.
    if (d.handler == nullptr && d.handlerEx == nullptr) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    uint32_t state = d.status.currentState;
    if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    uint32_t required = RequiredAccept(control);
    if (required != 0 && (d.status.controlsAccepted & required) == 0) return ERROR_INVALID_SERVICE_CONTROL;
    handler = d.handler;
    handlerEx = d.handlerEx;
    context = d.context;
  }
  // The Ex handler's return value is the answer; the plain handler returns nothing, so 0 is sent.
  if (handlerEx != nullptr) return handlerEx(control, 0, nullptr, context);
  handler(control);
  return 0;
}

}  // namespace

const tagManagerLaunch& AdoptManagerLaunch() {
  static tagManagerLaunch launch;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* value = std::getenv(kServiceStartEnv);
    if (value == nullptr) return;
    std::string text = value;
    ::unsetenv(kServiceStartEnv);
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return;
    // The variable has the form <descriptor>:<service name>; atoi gives 0 for a non-number, which
    // the check below refuses.
    int fd = std::atoi(text.substr(0, colon).c_str());
    // The descriptor must be the lock the manager handed down: open, and
    // kept from the service's own children.
    if (fd < 3 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return;
    launch.present = true;
    launch.livenessFd = fd;
    launch.serviceName = text.substr(colon + 1);
    launch.systemDir = SystemDirectoryPath();
  });
  return launch;
}

int ReportStartFailure(const std::string& text) {
  const tagManagerLaunch& launch = AdoptManagerLaunch();
  if (!launch.present) return 0;
  // Returns 0 without writing when the process was not launched by the manager; line breaks become
  // spaces so the text fits on one line of the .failed file.
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return ReplaceFileContent(ServiceRunPath(launch.systemDir, ServiceKey(launch.serviceName), ".failed"), line + "\n");
}

int StartServiceCtrlDispatcher(const std::string& serviceName, ServiceMainFunction serviceMain) {
  const tagManagerLaunch& launch = AdoptManagerLaunch();
  if (!launch.present) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  tagDispatcher& d = Dispatcher();
  {
    std::lock_guard guard(d.lock);
    // The flag is only set after the listener and eventfd exist, so an early return leaves it
    // false.
    if (d.running) return ERROR_SERVICE_ALREADY_RUNNING;
  }
  if (int err = InstallTerminateHandler()) return err;
  std::string key = ServiceKey(launch.serviceName);
  CControlListener listener;
  if (int err = listener.Open(launch.systemDir, key)) return err;
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On this failure the listener's destructor closes the socket and removes its file.
  if (wakeFd < 0) return errno;
  {
    std::lock_guard guard(d.lock);
    d.running = true;
    d.dir = launch.systemDir;
    d.key = key;
    d.name = launch.serviceName;
    d.handler = nullptr;
    d.handlerEx = nullptr;
    d.status = tagServiceStatus();
    d.status.currentState = SERVICE_START_PENDING;
    d.status.processId = static_cast<int>(::getpid());
    d.serviceEnded = false;
    d.wakeFd = wakeFd;
  }

  // argv[0] is the given name, or the launched service name when that is empty; args outlives the
  // thread because it is joined before this function returns.
  std::vector<std::string> args{serviceName.empty() ? launch.serviceName : serviceName};
  std::thread serviceThread = StartThread([&args, serviceMain, wakeFd] {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    serviceMain(static_cast<int>(args.size()), argv.data());
    {
      std::lock_guard guard(Dispatcher().lock);
      // serviceEnded is set under the lock before the wake, so the loop sees it once poll returns.
      Dispatcher().serviceEnded = true;
    }
    Wake(wakeFd);
  });

  bool stopWanted = false;  // a SIGTERM not yet delivered
  for (;;) {
    pollfd fds[3] = {{listener.fd(), POLLIN, 0}, {g_termPipe[0], POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A poll failure other than EINTR ends the loop, and the thread is still joined below.
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) {
      int connection = -1;
      uint32_t control = 0;
      // A failed receive gets no reply; Receive has already closed that connection.
      if (listener.Receive(connection, control) == 0) CControlListener::Reply(connection, Deliver(control));
    }
    if ((fds[1].revents & POLLIN) != 0) {
      Drain(g_termPipe[0]);
      stopWanted = true;
    }
    if ((fds[2].revents & POLLIN) != 0) Drain(wakeFd);
    bool ended;
    {
      std::lock_guard guard(d.lock);
      ended = d.serviceEnded;
    }
    // Only the end of the main routine ends the loop; SIGTERM only turns into a stop control for
    // the handler.
    if (ended) break;
    if (stopWanted) {
      // Retried after every later wake, for example when SetServiceStatus reports that the service
      // now runs.
      uint32_t answer = Deliver(SERVICE_CONTROL_STOP);
      // Kept for later while the service starts, stops or refuses stop now.
      if (answer == 0) stopWanted = false;
    }
  }
  // Joining before the reset keeps args and the eventfd valid for the service thread to the end.
  serviceThread.join();
  listener.Close();

  std::lock_guard guard(d.lock);
  if (d.status.currentState != SERVICE_STOPPED) {
    // The main routine ended without saying so: the service has stopped.
    d.status.currentState = SERVICE_STOPPED;
    d.status.controlsAccepted = 0;
    d.status.checkPoint = 0;
    d.status.waitHint = 0;
    WriteStatusFile(d.dir, d.key, d.status);
  }
  d.running = false;
  d.handler = nullptr;
  d.handlerEx = nullptr;
  // wakeFd is cleared under the lock before it is closed, so SetServiceStatus stops writing to it.
  d.wakeFd = -1;
  ::close(wakeFd);
  return 0;
}

namespace {

ServiceStatusHandle Register(HandlerFunction handler, HandlerExFunction handlerEx, void* context, int& error) {
  tagDispatcher& d = Dispatcher();
  std::lock_guard guard(d.lock);
  // Registration works only while StartServiceCtrlDispatcher is running.
  if (!d.running) {
    error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    return 0;
  }
  // Each registration replaces both handlers, and one of them is always null.
  d.handler = handler;
  d.handlerEx = handlerEx;
  d.context = context;
  error = 0;
  return kStatusHandle;
}

}  // namespace

// The service name is ignored, since the process has one dispatcher and one handler slot.
ServiceStatusHandle RegisterServiceCtrlHandler(const std::string&, HandlerFunction handler, int& error) {
  if (handler == nullptr) {
    error = EINVAL;
    return 0;
  }
  return Register(handler, nullptr, nullptr, error);
}

ServiceStatusHandle RegisterServiceCtrlHandlerEx(const std::string&, HandlerExFunction handler, void* context,
                                                 int& error) {
  if (handler == nullptr) {
    error = EINVAL;
    return 0;
  }
  return Register(nullptr, handler, context, error);
}

int SetServiceStatus(ServiceStatusHandle handle, const tagServiceStatus& status) {
  // States outside SERVICE_STOPPED to SERVICE_PAUSED are refused before anything is stored.
  if (status.currentState < SERVICE_STOPPED || status.currentState > SERVICE_PAUSED) return EINVAL;
  tagDispatcher& d = Dispatcher();
  std::string dir;
  std::string key;
  int err = 0;
  {
    std::lock_guard guard(d.lock);
    if (handle != kStatusHandle || !d.running) return EINVAL;
    d.status = status;
    // processId is always set to this process, whatever the caller passed.
    d.status.processId = static_cast<int>(::getpid());
    err = WriteStatusFile(d.dir, d.key, d.status);
    dir = d.dir;
    key = d.key;
    // The wake lets the dispatcher loop retry a SIGTERM that was refused while the service was
    // starting.
    if (d.wakeFd >= 0) Wake(d.wakeFd);
  }
  // FinishPendingDelete runs after the lock is released, using the copies of dir and key.
  if (status.currentState == SERVICE_STOPPED) FinishPendingDelete(dir, key);
  return err;
}
