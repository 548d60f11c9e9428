#pragma once
// What the control port binds to, whom it answers and how much one sender
// may ask of it: the [Control] section of Service.ini.
//
//   Bind=                address to bind to; empty: every IPv4 address.
//                        An IPv6 address binds IPv6 ("::" takes IPv4 too).
//   AllowFrom=           addresses and CIDR ranges whose datagrams are
//                        served, separated by commas or blanks; empty:
//                        every sender.
//   MaxScriptRuns=       "EXEC_HTTP_TASK" runs that may be running at once
//                        (default 8); beyond it the answer is "busy".
//   MaxDatagramsPerSecond=  datagrams one sender address may send in one
//                        second and still be answered (default 200).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "control/IpAddress.h"

struct tagControlSettings {
  std::string bindAddress;                 // empty: all IPv4 addresses
  bool allowEveryone = true;               // AllowFrom empty
  std::vector<tagAddressRange> allowFrom;  // when not allowEveryone; may be empty (nobody)
  int maxScriptRuns = 8;
  int maxDatagramsPerSecond = 200;
  // The clock of the flood count and of the log's once-a-minute rule;
  // steady_clock when empty. Called in the listener thread only.
  std::function<std::chrono::steady_clock::time_point()> clock;

  static constexpr int kDefaultMaxScriptRuns = 8;
  static constexpr int kDefaultMaxDatagramsPerSecond = 200;
};

// Reads the [Control] section of `profileFile`. An AllowFrom entry that is
// not an address or a range is logged and left out (a list left with no
// entry then serves nobody); a Bind that is no address is logged and kept,
// so the port fails to open rather than open wider than asked; a bound below
// 1 is logged and replaced by its default.
tagControlSettings ReadControlSettings(const std::string& profileFile);
