#pragma once
// CServerSocket: the control port's UDP socket (IPv4, bound on all local
// addresses, close-on-exec). It receives one datagram at a time, hands its
// text to the protocol (CommandProtocol.h) and sends the one answer back to
// the sender's address and port. Used by the listener thread only.
//
// There are no connections: nothing is kept about a sender between two
// datagrams, and any sender is answered.

#include <string>
#include <string_view>
#include <vector>

#include "control/CommandProtocol.h"
#include "control/DbCommandRunner.h"

class CServerSocket {
 public:
  explicit CServerSocket(tagControlContext context);
  ~CServerSocket();
  CServerSocket(const CServerSocket&) = delete;
  CServerSocket& operator=(const CServerSocket&) = delete;

  // Creates the socket bound to `port`. False, with errno telling why and
  // nothing left open, when it cannot be created or bound.
  bool Create(int port);
  // Waits for the commands still running, then closes the socket if it is
  // open.
  void Close();
  // The socket's descriptor, -1 when closed.
  int Descriptor() const { return fd_; }

  // Called when the socket is readable: reads one datagram without waiting
  // and handles it. A datagram is handled up to its first NUL byte; an empty
  // one and a failed read are logged and not answered. `errorCode` is not
  // examined.
  void OnReceive(int errorCode);

  // Runs the command in `text` and answers the sender (CommandProtocol.cpp).
  void HandleCommand(std::string_view text, const std::string& address, int port);

  // Sends `text` as one datagram to `address` (dotted IPv4) and `port`.
  // A failed or incomplete send is logged; nothing is retried or returned.
  void SendReply(std::string_view text, const std::string& address, int port);

 private:
  // Sends one datagram; the number of bytes sent, or -1 with errno set.
  long SendDatagram(std::string_view text, const std::string& address, int port);

  tagControlContext context_;
  CDbCommandRunner dbCommands_;
  int fd_ = -1;
  std::vector<char> buffer_;  // one datagram and a NUL after it
};
