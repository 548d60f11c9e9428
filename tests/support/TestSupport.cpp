/*
 * Implements the shared test helpers: temporary folders, whole-file reads and writes, log lines
 * without time stamps, required environment variables, child processes and a free UDP port.
 * Failures go through gtest's non-fatal ADD_FAILURE or, in WriteFileText, an ASSERT that returns
 * only from that function, so callers keep running with empty results.
 */
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vrtest.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp replaces the six X with a unique suffix and creates the directory; on failure path_
  // stays empty, which the destructor takes as nothing to remove.
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return;
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload keeps removal failures from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A missing file leaves the input stream failed and the result empty.
  out << in.rdbuf();
  return out.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ReadLogMessages(const std::string& path) {
  std::vector<std::string> messages;
  std::string text = ReadFileText(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // The CR of a CR LF end goes first; then "YYYY-MM-DD HH:MM:SS started" has '-' at 4, ':' at 13
    // and ' ' at 19 and becomes "started", while any other line is kept whole.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "YYYY-MM-DD HH:MM:SS " is 20 characters.
    if (line.size() >= 20 && line[4] == '-' && line[13] == ':' && line[19] == ' ') line = line.substr(20);
    messages.push_back(line);
    // A final newline adds no empty message, since start then equals the size; blank lines in
    // between are kept as empty strings.
    start = end + 1;
  }
  return messages;
}

std::string RequiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << "environment variable " << name
                  << " is not set: run the tests through scripts/test.sh, which starts the test database";
    return std::string();
  }
  return value;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  // The child gets this process's environment with extraEnv appended after it.
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Only standard output goes to /dev/null; standard error stays this process's.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding port 0 lets the kernel pick a free port, read back with getsockname; 0 is returned
  // when any step fails. The socket is closed before returning, so the port is free only at that
  // moment.
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}
