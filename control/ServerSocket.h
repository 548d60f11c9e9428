#pragma once
// CServerSocket: the control port's UDP socket (close-on-exec), bound to the
// configured address (ControlSettings.h): every IPv4 address by default, or
// one IPv4 or IPv6 address. It receives one datagram at a time, lets the gate
// (DatagramGate.h) drop what must not be served, hands the text of the rest
// to the protocol (CommandProtocol.h) and sends the one answer back to the
// sender's address and port. Used by the listener thread only.
//
// There are no connections: apart from the gate's per-second count and its
// log rule, nothing is kept about a sender between two datagrams.

#include <string>
#include <string_view>
#include <vector>

#include "control/CommandProtocol.h"
#include "control/DatagramGate.h"
#include "control/RefusalLimit.h"
#include "control/DbCommandRunner.h"

class CServerSocket {
 public:
  explicit CServerSocket(tagControlContext context);
  ~CServerSocket();
  CServerSocket(const CServerSocket&) = delete;
  CServerSocket& operator=(const CServerSocket&) = delete;

  // Creates the socket bound to `port` on the configured address. False,
  // with errno telling why and nothing left open, when it cannot be created
  // or bound (EINVAL for a bind address that is no address).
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
  // The same, waiting for the datagram when none is there. Returns when one
  // was handled, when a wake-up came (SendWakeUp), or when the wait was
  // interrupted.
  void ReceiveWaiting();

  // Makes a receive that waits return: sends an empty datagram from a socket
  // of its own to this one; that datagram is taken as a wake-up, never as a
  // command. Any thread; never blocks. False when there is no such socket.
  bool SendWakeUp();
  bool CanWakeUp() const { return wakeFd_ >= 0; }

  // Runs the command in `text` and answers the sender (CommandProtocol.cpp).
  void HandleCommand(std::string_view text, const std::string& address, int port);

  // Sends `text` as one datagram to `address` (IPv4 or IPv6 text) and `port`.
  // A failed or incomplete send is logged; nothing is retried or returned.
  void SendReply(std::string_view text, const std::string& address, int port);

 private:
  // Where a datagram came from, as the system gave it: the answer goes back
  // there without a round through the address text.
  struct tagSender {
    sockaddr_storage socketAddress{};
    socklen_t length = 0;
    tagIpAddress address;
    int port = 0;
    std::string Text() const { return IpAddressText(address); }
  };

  void Receive(int flags);
  void HandleCommand(std::string_view text, const tagSender& sender);
  // Sends one datagram; the number of bytes sent, or -1 with errno set.
  long SendDatagram(std::string_view text, const std::string& address, int port);
  long SendDatagram(std::string_view text, const tagSender& sender);
  void SendReply(std::string_view text, const tagSender& sender);
  // Makes the socket that sends the wake-ups, aimed at `bound` (the address
  // and port this socket is bound to); none when it cannot be made.
  void CreateWakeSocket(const tagIpAddress& bound, int port);

  // Logs a dropped datagram, at most once a minute per sender and kind.
  void LogRefusal(DatagramVerdict verdict, const tagIpAddress& sender, int port, CDatagramGate::TimePoint now);

  tagControlContext context_;
  CDatagramGate gate_;
  CRefusalLimit refusals_;  // thread-safe: also used by the database commands' thread
  CDbCommandRunner dbCommands_;
  int fd_ = -1;
  int family_ = AF_INET;
  int wakeFd_ = -1;         // sends the wake-ups
  tagIpAddress wakeFrom_;   // the address and port they come from
  int wakePort_ = 0;
  std::vector<char> buffer_;  // one datagram and a NUL after it
};
