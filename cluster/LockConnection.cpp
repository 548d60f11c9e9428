/*
 * Wraps one MySQL client handle that runs only named-lock statements. Open sets up the session.
 * Each later call first runs Settle, so the answer to a RELEASE_LOCK sent by ReleaseLockUnanswered
 * is read before the next statement goes out. Fail records the error and, from the client error
 * range, decides whether the session is lost; only then does it close the handle. Callers
 * therefore test handle_ after a failure to tell a refused statement from a lost session.
 */
#include "cluster/LockConnection.h"

#include <errmsg.h>

#include <algorithm>
#include <cstdlib>

CLockConnection::~CLockConnection() { Close(); }

void CLockConnection::Close() {
  if (handle_ != nullptr) mysql_close(handle_);
  handle_ = nullptr;
  pending_ = false;
  sessionId_ = 0;
}

// Always returns false, so callers can return Fail() directly. With no handle the code used lies
// in the client range, so the session counts as lost.
bool CLockConnection::Fail() {
  error_ = handle_ != nullptr ? mysql_error(handle_) : "not connected";
  unsigned code = handle_ != nullptr ? mysql_errno(handle_) : CR_SERVER_GONE_ERROR;
  // Client errors (2000..2999) are the connection's; anything else is the
  // server refusing one statement on a session that still stands.
  lost_ = code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
  if (lost_) Close();
  return false;
}

bool CLockConnection::Open(const tagDbSettings& settings, unsigned idleSeconds, unsigned longestWaitSeconds) {
  Close();
  error_.clear();
  lost_ = false;
  handle_ = mysql_init(nullptr);
  if (handle_ == nullptr) {
    error_ = "out of memory";
    lost_ = true;
    return false;
  }
  // Reconnecting would quietly start a new session that holds none of this session's locks.
  my_bool reconnect = 0;
  mysql_options(handle_, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(handle_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Every statement of this session answers at once; a server that does
  // not answer must not hold a run's start for long.
  const unsigned timeouts[] = {settings.connectTimeout, settings.readTimeout, settings.writeTimeout};
  const mysql_option options[] = {MYSQL_OPT_CONNECT_TIMEOUT, MYSQL_OPT_READ_TIMEOUT, MYSQL_OPT_WRITE_TIMEOUT};
  for (int i = 0; i < 3; ++i) {
    // A time-out of 0 is taken as unset and gets the cap: connect 0, read 30 and write 5 with a
    // cap of 10 become 10, 10 and 5.
    unsigned seconds = timeouts[i] == 0 ? longestWaitSeconds : std::min(timeouts[i], longestWaitSeconds);
    mysql_options(handle_, options[i], &seconds);
  }
  if (mysql_real_connect(handle_, settings.host.c_str(), settings.user.c_str(), settings.password.c_str(),
                         settings.database.c_str(), settings.port, settings.socket, settings.clientFlags) == nullptr) {
    // Fail runs before Close so that it can still read the error text from the handle. lost_ is
    // set afterwards because a server refusal leaves it false even though the handle is now
    // closed.
    Fail();
    Close();
    lost_ = true;
    return false;
  }
  std::string idle = std::to_string(idleSeconds);
  std::string statement = "SET SESSION wait_timeout=" + idle + ", SESSION interactive_timeout=" + idle;
  if (mysql_query(handle_, statement.c_str()) != 0) {
    Fail();
    Close();
    lost_ = true;
    return false;
  }
  sessionId_ = mysql_thread_id(handle_);
  return true;
}

std::string CLockConnection::Quoted(const std::string& text) {
  // mysql_real_escape_string needs room for every byte escaped to two bytes, plus the terminating
  // NUL.
  std::string escaped(text.size() * 2 + 1, '\0');
  unsigned long length = mysql_real_escape_string(handle_, escaped.data(), text.data(), text.size());
  escaped.resize(length);
  return "'" + escaped + "'";
}

bool CLockConnection::Settle() {
  // With nothing pending, succeeds only when a handle is open.
  if (!pending_ || handle_ == nullptr) return handle_ != nullptr;
  pending_ = false;
  if (mysql_read_query_result(handle_) != 0) return Fail();
  // The owed statement's result set is read and dropped so that the connection is free for the
  // next statement.
  if (MYSQL_RES* result = mysql_store_result(handle_)) mysql_free_result(result);
  return true;
}

std::optional<long long> CLockConnection::QueryNumber(const std::string& statement, bool& failed) {
  // Stays true unless a row with at least one field comes back. A NULL field then gives no value,
  // with failed false.
  failed = true;
  if (handle_ == nullptr) {
    error_ = "not connected";
    lost_ = true;
    return std::nullopt;
  }
  // A failed Settle that left the session standing is not this statement's failure, so the
  // statement is still sent.
  if (!Settle() && handle_ == nullptr) return std::nullopt;
  if (mysql_query(handle_, statement.c_str()) != 0) {
    Fail();
    return std::nullopt;
  }
  MYSQL_RES* result = mysql_store_result(handle_);
  if (result == nullptr) {
    Fail();
    return std::nullopt;
  }
  std::optional<long long> value;
  MYSQL_ROW row = mysql_fetch_row(result);
  if (row != nullptr && mysql_num_fields(result) >= 1) {
    failed = false;
    if (row[0] != nullptr) value = std::strtoll(row[0], nullptr, 10);
  } else {
    error_ = "no answer row";
    lost_ = false;
  }
  mysql_free_result(result);
  return value;
}

CLockConnection::LockAnswer CLockConnection::GetLock(const std::string& name, unsigned waitSeconds) {
  bool failed = false;
  std::optional<long long> answer =
      QueryNumber("SELECT GET_LOCK(" + Quoted(name) + "," + std::to_string(waitSeconds) + ")", failed);
  if (failed) return LockAnswer::Failed;
  if (!answer) {
    // NULL: the server could not take it (killed while waiting, out of
    // memory): not taken, and not known to be anybody else's.
    error_ = "GET_LOCK returned NULL";
    lost_ = false;
    return LockAnswer::Failed;
  }
  // GET_LOCK answers 1 when the lock is taken and 0 when the wait ran out.
  return *answer == 1 ? LockAnswer::Taken : LockAnswer::HeldElsewhere;
}

std::optional<long long> CLockConnection::Number(const std::string& statement) {
  bool failed = false;
  return QueryNumber(statement, failed);
}

bool CLockConnection::ReleaseLock(const std::string& name) {
  if (handle_ == nullptr) return false;
  bool failed = false;
  // The statement's own answer is ignored; only whether it ran counts.
  QueryNumber("SELECT RELEASE_LOCK(" + Quoted(name) + ")", failed);
  return !failed;
}

std::optional<unsigned long long> CLockConnection::HolderOf(const std::string& name) {
  if (handle_ == nullptr) return std::nullopt;
  bool failed = false;
  std::optional<long long> holder = QueryNumber("SELECT IS_USED_LOCK(" + Quoted(name) + ")", failed);
  if (failed) return std::nullopt;
  // A NULL answer, which means the lock is free, becomes 0.
  return holder ? static_cast<unsigned long long>(*holder) : 0ULL;
}

bool CLockConnection::ReleaseLockUnanswered(const std::string& name) {
  if (handle_ == nullptr || (!Settle() && handle_ == nullptr)) return false;
  std::string statement = "SELECT RELEASE_LOCK(" + Quoted(name) + ")";
  if (mysql_send_query(handle_, statement.c_str(), statement.size()) != 0) return Fail();
  // The answer is now owed, and the next call's Settle reads it before sending anything else.
  pending_ = true;
  return true;
}

bool CLockConnection::KillSession(unsigned long long sessionId) {
  if (handle_ == nullptr || (!Settle() && handle_ == nullptr)) return false;
  std::string statement = "KILL CONNECTION " + std::to_string(sessionId);
  if (mysql_query(handle_, statement.c_str()) != 0) return Fail();
  return true;
}

bool CLockConnection::Ping() {
  if (handle_ == nullptr) {
    error_ = "not connected";
    lost_ = true;
    return false;
  }
  if (!Settle() && handle_ == nullptr) return false;
  if (mysql_ping(handle_) != 0) return Fail();
  return true;
}
