/*
 * Runs a Python recording server as a child process and talks to it only through files in a fresh
 * temporary directory. The server writes `port` once it listens and request-<n>.bin and
 * request-<n>.done for each request; it reads the control files written here. On any failure the
 * constructor leaves port_ at 0 and sets failure_, so ready() is false. The destructor kills the
 * child and removes the directory. The free functions take a recorded request apart.
 */
#include "tests/support/RecordingHttpServer.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool WaitFor(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

CRecordingHttpServer::CRecordingHttpServer(const tagOptions& options) {
  const char* tmp = getenv("TMPDIR");
  // TMPDIR when set and not empty, else /tmp. mkdtemp replaces the six X's in place, so it needs a
  // writable, NUL-ended copy.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vr-http.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    failure_ = "cannot make a directory";
    return;
  }
  dir_ = name.data();

  std::vector<std::string> args = {"/usr/bin/python3", VR_TEST_SUPPORT_DIR "/recording_http_server.py", dir_};
  if (!options.certFile.empty()) {
    tls_ = true;
    args.insert(args.end(), {"--tls", options.certFile, options.keyFile});
  }
  if (options.discardBody) args.emplace_back("--discard-body");
  if (options.smallReceiveBuffer) args.emplace_back("--small-receive-buffer");
  std::vector<char*> argv;
  // argv points into `args`, which must stay alive until posix_spawn returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    failure_ = "cannot start python3";
    return;
  }
  const std::string portFile = dir_ + "/port";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(portFile)) {
    int status = 0;
    // WNOHANG notices a child that exits before writing its port, instead of waiting the full 60
    // seconds.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = "the server ended at start";
      return;
    }
    // On timeout pid_ is still set, so the destructor kills the child.
    if (std::chrono::steady_clock::now() > deadline) {
      failure_ = "the server did not start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  port_ = std::stoi(ReadWhole(portFile));
}

CRecordingHttpServer::~CRecordingHttpServer() {
  if (pid_ > 0) {
    // SIGKILL, then a blocking waitpid, so the child is reaped before its directory is removed.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string CRecordingHttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void CRecordingHttpServer::SetAnswer(int status, const std::string& body) const {
  WriteControl("answer", std::to_string(status) + "\n" + body);
}

void CRecordingHttpServer::WriteControl(const std::string& name, const std::string& content) const {
  const std::string temporary = dir_ + "/" + name + ".tmp";
  // Written under a temporary name and renamed into place, so the server never reads a
  // half-written control file.
  std::ofstream(temporary, std::ios::binary) << content;
  std::filesystem::rename(temporary, dir_ + "/" + name);
}

bool CRecordingHttpServer::HasFile(const std::string& name) const {
  return std::filesystem::exists(dir_ + "/" + name);
}

bool CRecordingHttpServer::WaitForFile(const std::string& name, std::chrono::milliseconds limit) const {
  return WaitFor(dir_ + "/" + name, limit);
}

int CRecordingHttpServer::RecordedCount() const {
  int count = 0;
  while (std::filesystem::exists(dir_ + "/request-" + std::to_string(count + 1) + ".done")) ++count;
  return count;
}

bool CRecordingHttpServer::WaitForRequest(int n, std::chrono::milliseconds limit) const {
  return WaitFor(dir_ + "/request-" + std::to_string(n) + ".done", limit);
}

std::string CRecordingHttpServer::Request(int n) const {
  return ReadWhole(dir_ + "/request-" + std::to_string(n) + ".bin");
}

bool CRecordingHttpServer::RequestComplete(int n) const {
  // A whole request's .done file holds exactly "complete"; any other content counts as not whole.
  return ReadWhole(dir_ + "/request-" + std::to_string(n) + ".done") == "complete";
}

std::string HttpBody(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? request : request.substr(end + 4);
}

std::string HttpRequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

std::string HttpHeader(const std::string& request, const std::string& name) {
  // Only the header part is searched, starting after the request line, so body text that looks
  // like a header never matches.
  const std::string header = request.substr(0, request.find("\r\n\r\n"));
  const std::string wanted = Lower(name) + ":";
  size_t start = header.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const size_t end = header.find("\r\n", start);
    const std::string line = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Compares the lowercased start of the line with the lowercased name and colon.
    // "Content-Length:  42 " asked for as "content-length" gives "42"; only spaces are trimmed.
    if (Lower(line.substr(0, wanted.size())) == wanted) {
      std::string value = line.substr(wanted.size());
      const size_t first = value.find_first_not_of(' ');
      return first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(' ') - first + 1);
    }
    // After the last header line `end` is npos and the loop stops.
    start = end;
  }
  return "";
}
