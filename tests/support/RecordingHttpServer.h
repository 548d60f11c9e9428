#pragma once
// A recording HTTP(S) server on loopback for tests and benchmarks: a Python
// program (recording_http_server.py) run as a child process in a directory of
// its own. It records every request byte for byte, answers with what the test
// sets, and can pause or slow down reading a body. See the script for the
// files it writes and reads. Free of GoogleTest, so benchmarks use it too.

#include <sys/types.h>

#include <chrono>
#include <string>

class CRecordingHttpServer {
 public:
  struct tagOptions {
    std::string certFile;  // with keyFile: serve TLS with this certificate
    std::string keyFile;
    bool discardBody = false;         // record only the body's length
    bool smallReceiveBuffer = false;  // 64 KiB socket receive buffer
  };

  CRecordingHttpServer() : CRecordingHttpServer(tagOptions{}) {}
  explicit CRecordingHttpServer(const tagOptions& options);
  // Kills the server and removes its directory.
  ~CRecordingHttpServer();
  CRecordingHttpServer(const CRecordingHttpServer&) = delete;
  CRecordingHttpServer& operator=(const CRecordingHttpServer&) = delete;

  // True when the server runs and listens; why not otherwise.
  bool ready() const { return port_ != 0; }
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // http://127.0.0.1:<port><path>, or https:// for a TLS server.
  std::string Url(const std::string& path = "/dmp/recv.php") const;

  // The answer to the next complete requests.
  void SetAnswer(int status, const std::string& body) const;
  // Writes a control file (pause-after, resume, trickle) in the directory.
  void WriteControl(const std::string& name, const std::string& content) const;
  bool HasFile(const std::string& name) const;
  // Waits until the file exists; false when `limit` passes first.
  bool WaitForFile(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Number of requests recorded to their end (complete or not).
  int RecordedCount() const;
  // Waits until request `n` (1-based) is recorded.
  bool WaitForRequest(int n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The bytes of request `n`; empty when it is not recorded.
  std::string Request(int n) const;
  // True when request `n` arrived whole (the client did not close early).
  bool RequestComplete(int n) const;

 private:
  std::string dir_;
  std::string failure_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// The body of an HTTP request: everything after the blank line that ends its
// header; the whole text when there is none.
std::string HttpBody(const std::string& request);
// The value of header `name` (compared without regard to case), trimmed;
// empty when missing.
std::string HttpHeader(const std::string& request, const std::string& name);
// The request line.
std::string HttpRequestLine(const std::string& request);
