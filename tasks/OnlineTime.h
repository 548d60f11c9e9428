#pragma once
// The five-minute online-time accounting: every user seen online in the last
// period gets the period added to USER.ONLINE.

class CDbConnection;

// Period of the accounting in seconds: the window of the select and the time
// added by the update.
constexpr int kOnlinePeriodSeconds = 300;

// Selects the users seen within the last period from USER_ONLINE and adds the
// period to their ONLINE. Only plain decimal ids are put into the update (a
// NULL or any other text could break or extend the statement); nothing is
// updated when no id is left. Failures are logged. The caller holds DbLock.
void UpdateOnlineTime(CDbConnection& db);
