/*
 * Runs a loopback TCP relay on a thread of its own. The constructor binds a port the kernel picks
 * and starts Loop, which polls a wake pipe, the listener and both sockets of every link, then
 * reads, forwards and writes under lock_. Client bytes go through PassPackets, which cuts them
 * into packets, records statement text, fires armed faults and applies rewrites before queueing
 * them for the server; server bytes are copied unread. Public calls change shared flags under
 * lock_ and write one byte to the wake pipe, so a waiting poll returns at once instead of after
 * its 100 ms timeout.
 */
#include "tests/support/DbRelay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr size_t kHeader = 4;
constexpr unsigned char kComQuery = 0x03;

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

sockaddr_in Loopback(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Writes what it can of `pending` to `fd`; false when the peer is gone.
bool Drain(int fd, std::string& pending) {
  while (!pending.empty()) {
    ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    // A full socket buffer is no loss: the call returns true with bytes left, to be written when
    // poll reports POLLOUT. Any other error means the peer is gone.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    pending.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Writes all of `bytes` to `fd`, waiting for the socket as needed.
void SendAll(int fd, std::string& bytes) {
  while (!bytes.empty()) {
    if (!Drain(fd, bytes)) return;
    if (bytes.empty()) return;
    // Waits up to one second for room, then drains again; a gone peer ends the loop with the rest
    // left in `bytes`.
    pollfd wait{fd, POLLOUT, 0};
    ::poll(&wait, 1, 1000);
  }
}

}  // namespace

CDbRelay::CDbRelay(unsigned upstreamPort) : upstreamPort_(upstreamPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 64);
  // A connection gone before it is accepted must not block the relay.
  NonBlocking(listener_);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The pipe only wakes Loop: each writer puts in one byte and Loop reads them all after each
  // poll. It is nonblocking so that this read stops once the pipe is empty.
  int pipeFds[2];
  if (::pipe(pipeFds) == 0) {
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    NonBlocking(wakeRead_);
  }
  // Started last, once port_, listener_ and the pipe are set, because Loop reads them without the
  // lock.
  thread_ = std::thread([this] { Loop(); });
}

CDbRelay::~CDbRelay() {
  // The flag is set before the wake byte so the woken Loop sees it and returns. join comes before
  // closing descriptors the thread still uses.
  stopping_ = true;
  if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "x", 1);
  thread_.join();
  std::lock_guard guard(lock_);
  CloseAllLocked();
  ::close(listener_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void CDbRelay::ArmAt(const std::string& text, Fault fault) {
  std::lock_guard guard(lock_);
  armed_.push_back({text, fault});
}

void CDbRelay::Disarm() {
  std::lock_guard guard(lock_);
  armed_.clear();
}

// Loop closes every link after its next poll; down_ makes AcceptOne close new clients until
// Restore().
void CDbRelay::Cut() {
  std::lock_guard guard(lock_);
  cutNow_ = true;
  down_ = true;
  (void)!::write(wakeWrite_, "x", 1);
}

void CDbRelay::Restore() {
  std::lock_guard guard(lock_);
  down_ = false;
  paused_ = false;
  (void)!::write(wakeWrite_, "x", 1);
}

void CDbRelay::Pause() {
  std::lock_guard guard(lock_);
  paused_ = true;
  (void)!::write(wakeWrite_, "x", 1);
}

void CDbRelay::Rewrite(const std::string& from, const std::string& to) {
  std::lock_guard guard(lock_);
  rewrites_.emplace_back(from, to);
}

void CDbRelay::CloseAllLocked() {
  for (tagLink& link : links_) {
    ::close(link.client);
    ::close(link.server);
  }
  links_.clear();
}

void CDbRelay::AcceptOne() {
  int client = ::accept(listener_, nullptr, nullptr);
  if (client < 0) return;
  if (down_) {
    ::close(client);
    return;
  }
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(upstreamPort_);
  // A blocking connect to the upstream port. On failure the client is closed too, so every kept
  // link has both ends.
  if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    ::close(server);
    return;
  }
  NonBlocking(client);
  NonBlocking(server);
  tagLink link;
  link.client = client;
  link.server = server;
  links_.push_back(std::move(link));
}

std::vector<std::string> CDbRelay::Statements() const {
  std::lock_guard guard(lock_);
  return statements_;
}

bool CDbRelay::PassPackets(tagLink& link, bool& cutAll) {
  while (link.fromClient.size() >= kHeader && !paused_) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(link.fromClient.data());
    // Three little-endian bytes: 05 01 00 gives 0x000105, that is 261 payload bytes.
    const size_t length = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
    if (link.fromClient.size() < kHeader + length) return true;
    std::string packet = link.fromClient.substr(0, kHeader + length);
    if (length >= 1 && bytes[kHeader] == kComQuery) {
      std::string text = packet.substr(kHeader + 1);
      auto armed = std::find_if(armed_.begin(), armed_.end(),
                                [&](const tagArmed& a) { return text.find(a.text) != std::string::npos; });
      // The fault is removed before it acts, so it fires once; fired_ counts it for Fired().
      if (armed != armed_.end()) {
        const Fault fault = armed->fault;
        armed_.erase(armed);
        ++fired_;
        if (fault == Fault::Pause) {
          paused_ = true;  // the packet stays in fromClient until Resume()
          return true;
        }
        // Sent at once so the statement reaches the server before Loop closes every link, this one
        // included.
        if (fault == Fault::CutAfterSending) {
          link.fromClient.erase(0, packet.size());
          link.toServer += packet;
          SendAll(link.server, link.toServer);
        }
        cutAll = true;
        return false;
      }
      statements_.push_back(text);
      for (const auto& [from, to] : rewrites_) {
        // The search resumes after the inserted text, so a `to` that contains `from` is not
        // replaced again: from "a" to "bb", "aXa" becomes "bbXa" at 0, then "bbXbb" at 3, then the
        // search finds nothing.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
          text.replace(at, from.size(), to);
        }
      }
      // The header is rebuilt because a rewrite can change the length; newLength counts the
      // command byte, and the client's sequence byte is kept.
      std::string rewritten(kHeader, '\0');
      const size_t newLength = text.size() + 1;
      rewritten[0] = static_cast<char>(newLength & 0xff);
      rewritten[1] = static_cast<char>((newLength >> 8) & 0xff);
      rewritten[2] = static_cast<char>((newLength >> 16) & 0xff);
      rewritten[3] = packet[3];
      rewritten.push_back(static_cast<char>(kComQuery));
      rewritten += text;
      packet = std::move(rewritten);
      link.fromClient.erase(0, kHeader + length);
    } else {
      link.fromClient.erase(0, packet.size());
    }
    link.toServer += packet;
  }
  return true;
}

void CDbRelay::Loop() {
  char buffer[16384];
  while (!stopping_) {
    // Layout: wake pipe at 0, listener at 1, then link i's client at 2+2i and its server at 3+2i.
    std::vector<pollfd> fds;
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    {
      std::lock_guard guard(lock_);
      for (const tagLink& link : links_) {
        // While paused no events are requested, so no byte moves in either direction.
        short clientEvents = paused_ ? 0 : POLLIN;
        short serverEvents = paused_ ? 0 : POLLIN;
        if (!paused_ && !link.toClient.empty()) clientEvents |= POLLOUT;
        if (!paused_ && !link.toServer.empty()) serverEvents |= POLLOUT;
        fds.push_back({link.client, clientEvents, 0});
        fds.push_back({link.server, serverEvents, 0});
      }
    }
    ::poll(fds.data(), fds.size(), 100);
    std::lock_guard guard(lock_);
    while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
    }
    if (stopping_) return;
    if (cutNow_) {
      CloseAllLocked();
      cutNow_ = false;
      continue;
    }
    if (fds[1].revents & POLLIN) AcceptOne();
    if (paused_) continue;
    bool cutAll = false;
    // Links accepted in this round have no entry in `fds` yet.
    const size_t polled = (fds.size() - 2) / 2;
    // Example: with three links polled, fds has 8 entries and polled is 3. A link accepted in this
    // round has index 3 and waits for the next poll.
    for (size_t i = 0; i < links_.size() && i < polled && !cutAll; ++i) {
      tagLink& link = links_[i];
      const short clientReady = fds[2 + 2 * i].revents;
      const short serverReady = fds[3 + 2 * i].revents;
      bool alive = true;
      if (clientReady & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(link.client, buffer, sizeof buffer, 0);
        if (n > 0) {
          link.fromClient.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          alive = false;
        }
      }
      // Client bytes are passed on before server bytes are read. false means a fault cut the path,
      // which is handled after the loop.
      if (!PassPackets(link, cutAll)) break;
      if (serverReady & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(link.server, buffer, sizeof buffer, 0);
        if (n > 0) {
          link.toClient.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          alive = false;
        }
      }
      alive = Drain(link.server, link.toServer) && alive;
      alive = Drain(link.client, link.toClient) && alive;
      if (!alive) {
        ::close(link.client);
        ::close(link.server);
        // Closed links are marked -1 and only removed after the loop, so the indexes into fds stay
        // aligned during it.
        link.client = link.server = -1;
      }
    }
    if (cutAll) {
      CloseAllLocked();
      down_ = true;
      continue;
    }
    std::erase_if(links_, [](const tagLink& link) { return link.client < 0; });
  }
}
