/*
 * Decides for each received datagram whether the control port serves it, and rations the logging
 * of refusals. Admit runs the checks in a fixed order (allow list, per-second count, own address
 * and port, answer or echo text) and returns the first that fails. The flood count therefore also
 * counts datagrams that are later refused as own or as answers. The per-second counts and the
 * last-log times are both keyed by sender address, and MakeRoom caps each map at kTrackedSenders
 * entries.
 */
#include "control/DatagramGate.h"

#include <algorithm>

#include "control/CommandProtocol.h"
#include "control/ControlAnswers.h"

namespace {

// The key is one byte, 6 or 4, followed by 16 or 4 address bytes, so an IPv4 and an IPv6 address
// never share a key. The port is not part of it.
std::string SenderKey(const tagIpAddress& address) {
  std::string key(1, static_cast<char>(address.family == AF_INET6 ? 6 : 4));
  key.append(reinterpret_cast<const char*>(address.bytes.data()), address.family == AF_INET6 ? 16 : 4);
  return key;
}

// The beginnings of every answer text, as sent.
const std::vector<std::string>& AnswerBeginnings() {
  // The list is built once, on first use, and the WireText entries are the GBK bytes as sent.
  // "-ERR " keeps its trailing space, so a bare "-ERR" matches none.
  static const std::vector<std::string> beginnings = {
      std::string(answers::kOk),
      "-ERR ",
      WireText(answers::kBadArguments),
      WireText("更新数据库失败("),
      WireText(answers::kTaskBusy),
      WireText(answers::kTaskNotCreated),
      WireText(answers::kTaskNotFoundBefore),
  };
  return beginnings;
}

// Makes room for one more entry in `map`: forgets the entries `stale` names
// when it is full. False when it is still full.
template <class Map, class Stale>
bool MakeRoom(Map& map, Stale stale) {
  // Pruning runs only when the map is full, and then erases every stale entry at once. A false
  // result means the caller neither counts nor logs this sender.
  if (map.size() < CDatagramGate::kTrackedSenders) return true;
  std::erase_if(map, stale);
  return map.size() < CDatagramGate::kTrackedSenders;
}

}  // namespace

bool IsProtocolAnswer(std::string_view text) {
  const auto& beginnings = AnswerBeginnings();
  return std::any_of(beginnings.begin(), beginnings.end(),
                     [&](const std::string& b) { return text.substr(0, b.size()) == b; });
}

CDatagramGate::CDatagramGate(const tagControlSettings& settings)
    : allowEveryone_(settings.allowEveryone),
      allowFrom_(settings.allowFrom),
      floodLimit_(settings.maxDatagramsPerSecond) {}

void CDatagramGate::SetListener(int port, std::vector<tagIpAddress> localAddresses) {
  port_ = port;
  localAddresses_ = std::move(localAddresses);
}

DatagramVerdict CDatagramGate::Admit(const tagIpAddress& sender, int senderPort, std::string_view text,
                                     TimePoint now) {
  if (!Allowed(sender)) return DatagramVerdict::NotAllowed;
  if (Flooding(sender, now)) return DatagramVerdict::Flooding;
  if (FromOwnAddress(sender, senderPort)) return DatagramVerdict::OwnAddress;
  // The echo rule applies only to a sender port equal to the listener's; from any other port an
  // echo request is served.
  if (IsProtocolAnswer(text) || (senderPort == port_ && IsEchoRequest(text))) return DatagramVerdict::Answer;
  return DatagramVerdict::Serve;
}

bool CDatagramGate::Allowed(const tagIpAddress& sender) const {
  if (allowEveryone_) return true;
  return std::any_of(allowFrom_.begin(), allowFrom_.end(),
                     [&](const tagAddressRange& range) { return range.Contains(sender); });
}

bool CDatagramGate::Flooding(const tagIpAddress& sender, TimePoint now) {
  const long long second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string key = SenderKey(sender);
  auto found = counts_.find(key);
  if (found == counts_.end()) {
    // An entry is stale when its second differs from the current one. When no room can be made,
    // the sender is reported as not flooding and is served uncounted.
    if (!MakeRoom(counts_, [&](const auto& entry) { return entry.second.second != second; })) return false;
    found = counts_.emplace(key, tagSecondCount{second, 0}).first;
  }
  tagSecondCount& count = found->second;
  // A new second resets the count. With a limit of 3, datagrams at 1.000 s to 1.002 s pass, a
  // fourth at 1.999 s is refused and one at 2.000 s passes.
  if (count.second != second) count = tagSecondCount{second, 0};
  if (count.count < floodLimit_) {
    ++count.count;
    return false;
  }
  // A refused datagram does not raise the count, which stays at the limit until the second
  // changes.
  return true;
}

bool CDatagramGate::FromOwnAddress(const tagIpAddress& sender, int senderPort) const {
  if (senderPort != port_) return false;
  // Any loopback sender from the listener's port number counts as own, not only the address the
  // listener is bound to.
  return sender.IsLoopback() ||
         std::find(localAddresses_.begin(), localAddresses_.end(), sender) != localAddresses_.end();
}

bool CDatagramGate::ShouldLog(DatagramVerdict verdict, const tagIpAddress& sender, TimePoint now) {
  constexpr auto kMinute = std::chrono::minutes(1);
  // The verdict number leads the key, so each kind of refusal has its own once-a-minute slot per
  // sender.
  const std::string key = std::to_string(static_cast<int>(verdict)) + SenderKey(sender);
  auto found = lastLogged_.find(key);
  if (found == lastLogged_.end()) {
    // Here an entry is stale once it was last logged a minute or more ago. With a full map and
    // nothing stale, the refusal is not logged.
    if (!MakeRoom(lastLogged_, [&](const auto& entry) { return now - entry.second >= kMinute; })) return false;
    lastLogged_.emplace(key, now);
    return true;
  }
  // A refusal exactly 60 s after the last logged one is logged again, and suppressed calls do not
  // move the time. Calls at 0, 59, 60 and 100 s therefore give logged, not, logged, not.
  if (now - found->second < kMinute) return false;
  found->second = now;
  return true;
}
