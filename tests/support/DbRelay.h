#pragma once
// A TCP relay between database clients and a MySQL/MariaDB server on this
// machine, which a test uses as one installation's path to the database and
// breaks on cue: cut (both sides closed, as a network that drops: the server
// ends the sessions and frees their named locks), paused (nothing passes in
// either direction, as a hung path), down (new connections are closed at
// once), or any of these at the next statement that contains a chosen text
// (for example the next start write of a task). It can also rewrite a
// statement on its way, to stand in for a server that answers differently.
//
// It reads the client's packets (3-byte length, sequence number, payload;
// statements are COM_QUERY, payload byte 0x03) and copies the server's
// bytes unread. Without TLS and compression, as the tests' servers run.
//
// Thread safety: every public call may come from any thread; one thread of
// its own moves the bytes.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CDbRelay {
 public:
  explicit CDbRelay(unsigned upstreamPort);
  ~CDbRelay();
  CDbRelay(const CDbRelay&) = delete;
  CDbRelay& operator=(const CDbRelay&) = delete;

  // The loopback port the clients connect to.
  unsigned Port() const { return port_; }

  enum class Fault {
    Cut,             // the statement is not passed on; every connection is closed, both sides
    CutAfterSending, // the statement reaches the server, its answer does not: then as Cut
    Pause,           // the statement and everything after it wait until Resume()
  };
  // Breaks the path at the next statement that contains `text`; after a cut
  // the relay stays down (new connections are closed) until Restore().
  void ArmAt(const std::string& text, Fault fault);
  // Drops the faults armed that have not fired.
  void Disarm();
  // How many armed faults have fired so far.
  int Fired() const { return fired_.load(); }

  // Closes every connection now, both sides, and stays down until Restore().
  void Cut();
  // Accepts and passes on again (after a cut), and ends a pause.
  void Restore();
  // Holds all traffic, of the connections there are and of new ones.
  void Pause();
  void Resume() { Restore(); }

  // Every statement that contains `from` is passed on with that part
  // replaced by `to`.
  void Rewrite(const std::string& from, const std::string& to);

  // The statements passed on to the server so far, byte for byte as the
  // clients sent them (before any rewrite; the server's own log drops a
  // final ";"). A statement at which the path was cut is not among them.
  std::vector<std::string> Statements() const;

 private:
  struct tagLink {
    int client = -1;
    int server = -1;
    std::string fromClient;  // bytes of packets not yet passed on
    std::string toServer;    // packets passed on, not yet written
    std::string toClient;    // server bytes not yet written
  };
  void Loop();
  void AcceptOne();
  // Moves whole packets from `fromClient` to `toServer`, firing an armed
  // fault or rewriting on the way; false when the link is to be cut.
  bool PassPackets(tagLink& link, bool& cutAll);
  void CloseAllLocked();

  const unsigned upstreamPort_;
  unsigned port_ = 0;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> fired_{0};

  mutable std::mutex lock_;  // guards everything below
  bool down_ = false;
  bool paused_ = false;
  bool cutNow_ = false;
  struct tagArmed {
    std::string text;
    Fault fault;
  };
  std::deque<tagArmed> armed_;
  std::vector<std::pair<std::string, std::string>> rewrites_;
  std::vector<std::string> statements_;
  std::vector<tagLink> links_;

  std::thread thread_;
};
