#pragma once
// The database lock: one process-wide RE-ENTRANT lock around every use of the
// shared database connection (a statement together with the reading of all
// its rows and of the error text). A thread that holds it may take it again,
// so a function holding it may call another that takes it.
//
// Waits may be bounded (try_lock_for): a thread that must answer within a
// few seconds gives up rather than wait for a statement on a server that
// does not answer.
//
// Lock order: DbLock is taken before any other lock of the service that may
// be held while using the database.

#include <mutex>

using CReentrantLock = std::recursive_timed_mutex;

inline CReentrantLock DbLock;
