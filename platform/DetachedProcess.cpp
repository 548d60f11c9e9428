/*
 * Starts a program as a detached service by forking twice. The middle child starts a new session,
 * forks the service process, reports its pid through a close-on-exec pipe and exits at once, so
 * the caller reaps it immediately and the service is not the caller's child. The service child
 * resets its signal mask and dispositions, puts standard input, output and error on /dev/null,
 * changes to "/", marks every other descriptor close-on-exec, optionally switches user and calls
 * execve. Both children write fixed-size tagLaunchMessage records; the caller reads until end of
 * file, which comes once every write end is closed, including by a successful exec.
 */
#include "platform/DetachedProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

struct tagChildPlan {
  int inheritedFd;
  bool switchUser;
  uid_t uid;
  gid_t gid;
  int openMax;
};

// What the two children tell the caller through the pipe.
struct tagLaunchMessage {
  char kind;  // 'P': the service's process id; 'E': an errno value
  int value;
};

// The write result is ignored: a child has no other channel to report a failed report.
void Tell(int fd, char kind, int value) {
  tagLaunchMessage message{kind, value};
  ssize_t ignored = ::write(fd, &message, sizeof message);
  (void)ignored;
}

[[noreturn]] void RunServiceProcess(const tagChildPlan& launch, char* const* argv, char* const* envp, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  dfl.sa_handler = SIG_DFL;
  dfl.sa_flags = 0;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) {
    Tell(report, 'E', errno);
    _exit(127);
  }
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  if (null > 2) ::close(null);
  if (::chdir("/") != 0) {
    Tell(report, 'E', errno);
    _exit(127);
  }
  // Nothing of the caller's reaches the service but the one descriptor; the
  // report pipe closes by itself when the program starts.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // When close_range fails, every descriptor from 3 up to openMax is marked one at a time.
    for (int fd = 3; fd < launch.openMax; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Clearing the descriptor flags keeps this one descriptor open across execve.
  if (launch.inheritedFd >= 0) ::fcntl(launch.inheritedFd, F_SETFD, 0);
  if (launch.switchUser) {
    // setgroups and setgid come before setuid, because after setuid the process can no longer
    // change its groups.
    if (::setgroups(1, &launch.gid) != 0 || ::setgid(launch.gid) != 0 || ::setuid(launch.uid) != 0) {
      Tell(report, 'E', errno);
      _exit(127);
    }
  }
  ::execve(argv[0], argv, envp);
  // execve returns only on failure, so errno here is the reason the program could not start.
  Tell(report, 'E', errno);
  _exit(127);
}

}  // namespace

int LaunchDetached(const tagDetachedLaunch& launch, pid_t& pid) {
  pid = 0;
  if (launch.argv.empty() || launch.argv[0].empty()) return ENOENT;
  std::vector<char*> argv;
  // const_cast only fits execve's char* const* signature; both arrays are built before fork so the
  // children need not allocate.
  for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : launch.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  long openMax = ::sysconf(_SC_OPEN_MAX);
  tagChildPlan plan{launch.inheritedFd, launch.switchUser, launch.uid, launch.gid,
                    openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536};
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return err;
  }
  if (middle == 0) {
    ::close(pipeFds[0]);
    ::setsid();
    pid_t service = ::fork();
    if (service < 0) {
      Tell(pipeFds[1], 'E', errno);
      _exit(1);
    }
    if (service == 0) RunServiceProcess(plan, argv.data(), envp.data(), pipeFds[1]);
    // When the exec fails, both this 'P' and the service's 'E' arrive in either order; the loop
    // keeps both and the error is returned.
    Tell(pipeFds[1], 'P', service);
    _exit(0);
  }
  ::close(pipeFds[1]);
  int status = 0;
  // Reaps the middle child, retrying when a signal interrupts the wait.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  int error = 0;
  tagLaunchMessage message;
  for (;;) {
    ssize_t n = ::read(pipeFds[0], &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    // End of file, an error or a short read ends the loop.
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == 'P') pid = message.value;
    if (message.kind == 'E') error = message.value;
  }
  ::close(pipeFds[0]);
  // No message at all (the middle child died before telling) is reported as ECHILD.
  if (error == 0 && pid == 0) error = ECHILD;
  return error;
}
