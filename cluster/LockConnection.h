#pragma once
// One database session used for nothing but named locks (GET_LOCK,
// RELEASE_LOCK, IS_USED_LOCK). The server holds a session's locks until the
// session releases them or ends, so this session never reconnects by
// itself: a lost session means lost locks, and its owner must know.
//
// Not thread safe: its owner serialises every call.

#include <mysql.h>

#include <optional>
#include <string>

#include "db/DbSettings.h"

class CLockConnection {
 public:
  CLockConnection() = default;
  ~CLockConnection();
  CLockConnection(const CLockConnection&) = delete;
  CLockConnection& operator=(const CLockConnection&) = delete;

  // Opens the session (UTF-8 names, the client time-outs of `settings` but
  // at most `longestWaitSeconds` each) and sets its idle limit, after which
  // the server ends a session that went silent and frees its locks.
  bool Open(const tagDbSettings& settings, unsigned idleSeconds, unsigned longestWaitSeconds);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }

  enum class LockAnswer { Taken, HeldElsewhere, Failed };
  // GET_LOCK(name, waitSeconds). Taken also when this session holds it
  // already (the server counts the takes).
  LockAnswer GetLock(const std::string& name, unsigned waitSeconds);
  // RELEASE_LOCK(name); false only when the statement failed.
  bool ReleaseLock(const std::string& name);
  // Sends RELEASE_LOCK(name) without waiting for the answer, which the next
  // call reads: a run that ends does not wait for the server. False when it
  // could not be sent.
  bool ReleaseLockUnanswered(const std::string& name);
  // IS_USED_LOCK(name): the id of the session holding it, 0 when free; none
  // when the statement failed.
  std::optional<unsigned long long> HolderOf(const std::string& name);
  // Ends another session of the same user (KILL CONNECTION).
  bool KillSession(unsigned long long sessionId);
  bool Ping();
  // Runs `statement`, whose one row holds one number; none when it failed
  // or the number is NULL.
  std::optional<long long> Number(const std::string& statement);
  // The server's id of this session; 0 when closed.
  unsigned long long SessionId() const { return sessionId_; }

  // Why the last call failed, and whether the session is gone with it (the
  // server could not be reached or did not answer) rather than the
  // statement refused.
  const std::string& ErrorText() const { return error_; }
  bool SessionLost() const { return lost_; }

 private:
  // Runs a statement whose one row holds one number; none for NULL or on
  // failure (`failed` tells which).
  std::optional<long long> QueryNumber(const std::string& statement, bool& failed);
  bool Fail();
  std::string Quoted(const std::string& text);
  // Reads the answer of a statement sent unanswered, if any; false (the
  // session lost) when it failed.
  bool Settle();
  bool pending_ = false;

  MYSQL* handle_ = nullptr;
  unsigned long long sessionId_ = 0;
  std::string error_;
  bool lost_ = false;
};
