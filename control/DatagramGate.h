#pragma once
// Which received datagrams the control port serves. Before a datagram is
// read as a command it must pass, in this order:
//
//   1. the sender is allowed ([Control] AllowFrom, everyone by default);
//   2. the sender's address has sent no more than the flood limit of
//      datagrams in the current second (every datagram counts, served or
//      not; the count starts again with the next second);
//   3. it does not come from the listener's own address and port: such a
//      datagram is the listener's own answer, or forged to look like one,
//      and answering it would feed the listener its own answers forever;
//   4. it is not itself an answer of this protocol (it begins with "+OK",
//      "-ERR " or another fixed answer text), and it is no echo request from
//      a port with the listener's own number: answering those would set two
//      listeners answering each other forever.
//
// Whatever fails is dropped: no answer, nothing run. The refusals are logged
// by the caller, at most once a minute per sender address and kind
// (ShouldLog). Memory stays bounded whatever the senders: when too many
// addresses are tracked, the stale ones are forgotten and, if that is not
// enough, further addresses go uncounted (served) and unlogged.
//
// Used by the listener thread only.

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "control/ControlSettings.h"
#include "control/IpAddress.h"

enum class DatagramVerdict { Serve, NotAllowed, Flooding, OwnAddress, Answer };

class CDatagramGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit CDatagramGate(const tagControlSettings& settings);

  // The listener's port and the addresses its own datagrams can come from
  // (the host's addresses; loopback addresses always count).
  void SetListener(int port, std::vector<tagIpAddress> localAddresses);

  DatagramVerdict Admit(const tagIpAddress& sender, int senderPort, std::string_view text, TimePoint now);

  // Whether a refusal of this kind for this sender address is to be logged
  // now: true at most once a minute per sender and kind.
  bool ShouldLog(DatagramVerdict verdict, const tagIpAddress& sender, TimePoint now);

  // How many sender addresses the flood count and the log rule keep at most.
  static constexpr size_t kTrackedSenders = 65536;

 private:
  struct tagSecondCount {
    long long second = 0;
    int count = 0;
  };
  bool Allowed(const tagIpAddress& sender) const;
  bool Flooding(const tagIpAddress& sender, TimePoint now);
  bool FromOwnAddress(const tagIpAddress& sender, int senderPort) const;

  const bool allowEveryone_;
  const std::vector<tagAddressRange> allowFrom_;
  const int floodLimit_;
  int port_ = -1;
  std::vector<tagIpAddress> localAddresses_;
  std::unordered_map<std::string, tagSecondCount> counts_;
  std::unordered_map<std::string, TimePoint> lastLogged_;
};

// Whether `text` begins like an answer of the control port: "+OK", "-ERR "
// or one of the fixed failure answers of the task and data commands (as the
// GBK bytes that are sent).
bool IsProtocolAnswer(std::string_view text);
