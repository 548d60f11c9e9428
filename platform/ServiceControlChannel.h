#pragma once
// The control channel between the controlling commands and a running
// service: a Unix sequenced-packet socket <dir>/run/<key>/<key>.ctl that the
// service's dispatcher listens on. A request is one packet with the control
// code (4 bytes); the answer is one packet with the result (4 bytes: 0 or an
// error number). The socket's directory decides who may send controls.

#include <cstdint>
#include <string>

// The listening side, owned by the service's dispatcher.
class CControlListener {
 public:
  CControlListener() = default;
  ~CControlListener() { Close(); }
  CControlListener(const CControlListener&) = delete;
  CControlListener& operator=(const CControlListener&) = delete;

  // Binds and listens, replacing a socket file left by an earlier process
  // (the caller holds the service's liveness lock, so none is alive).
  int Open(const std::string& dir, const std::string& key);
  void Close();
  int fd() const { return fd_; }

  // Takes one request from a waiting sender: 0 with the connection and the
  // control code, or an errno value. The connection is closed by Reply.
  int Receive(int& connection, uint32_t& control);
  static void Reply(int connection, uint32_t result);

 private:
  int fd_ = -1;
  std::string path_;
};

// Sends `control` and waits at most `timeoutMs` for the answer. Returns 0
// with the service's `result`; ECONNREFUSED or ENOENT when nothing listens;
// ETIMEDOUT when no answer came; another errno value.
int SendControlRequest(const std::string& dir, const std::string& key, uint32_t control, int timeoutMs,
                       uint32_t& result);
