#pragma once
// The user texts of the service framework, by id (1 to 25); "%1" (and in 15
// "%2") are filled with the error part.

#include <string>

inline constexpr int IDS_CANNOT_OPEN_SCM_INSTALL = 1;
inline constexpr int IDS_CANNOT_LOCK_SCM = 2;
inline constexpr int IDS_CANNOT_CREATE_SERVICE = 3;
inline constexpr int IDS_CANNOT_REGISTER_EVENT_SOURCE = 4;
inline constexpr int IDS_CANNOT_OPEN_SCM_UNINSTALL = 5;
inline constexpr int IDS_CANNOT_OPEN_SERVICE_UNINSTALL = 6;
inline constexpr int IDS_CANNOT_WAIT_FOR_STOP = 7;
inline constexpr int IDS_CANNOT_DELETE_SERVICE = 8;
inline constexpr int IDS_CANNOT_UNREGISTER_EVENT_SOURCE = 9;
inline constexpr int IDS_CANNOT_START = 10;
inline constexpr int IDS_CANNOT_STOP = 11;
inline constexpr int IDS_CANNOT_CONTINUE = 12;
inline constexpr int IDS_CANNOT_PAUSE = 13;
inline constexpr int IDS_CANNOT_START_UNUSED = 14;
inline constexpr int IDS_ERROR_PART = 15;
inline constexpr int IDS_CANNOT_STOP_UNINSTALL = 16;
inline constexpr int IDS_STATE_CANNOT_OPEN_SCM = 17;
inline constexpr int IDS_STATE_CANNOT_OPEN_SERVICE = 18;
inline constexpr int IDS_STATE_CANNOT_START = 19;
inline constexpr int IDS_STATE_CANNOT_CONTINUE = 20;
inline constexpr int IDS_STATE_CANNOT_PAUSE = 21;
inline constexpr int IDS_STATE_CANNOT_STOP = 22;
inline constexpr int IDS_STATE_WAIT_FAILED = 23;
inline constexpr int IDS_STATE_QUERY_FAILED = 24;
// The account given with -U: cannot be given what it must write.
inline constexpr int IDS_CANNOT_PREPARE_ACCOUNT = 25;

// The text of `id`; empty for an id without one.
std::string ServiceUserText(int id);
