#pragma once
// The five-minute online-time accounting: every user seen online in the last
// period gets the period added to USER.ONLINE.

#include <functional>

class CDbConnection;

// Period of the accounting in seconds: the window of the select and the time
// added by the update.
constexpr int kOnlinePeriodSeconds = 300;

// Selects the users seen within the last period from USER_ONLINE and adds the
// period to their ONLINE. Only plain decimal ids are put into the update (a
// NULL or any other text could break or extend the statement); nothing is
// updated when no id is left. Failures are logged. The caller holds DbLock.
void UpdateOnlineTime(CDbConnection& db);

// One tick of the accounting's timer: runs `update` (UpdateOnlineTime on the
// shared connection) under DbLock. Should it throw, the lock is released
// first and "UpdateOnlineTime Lock MySQL异常：" with the exception's message
// (at most 255 bytes) is logged; the next tick runs as usual.
void OnlineTimeTick(const std::function<void()>& update);
