#pragma once
// The service's event messages: the text of each event id in English (1033)
// and Chinese (2052), and the line that mirrors each event into the service
// log.

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t EVMSG_INSTALLED = 0x40000001;
inline constexpr uint32_t EVMSG_REMOVED = 0x40000002;
inline constexpr uint32_t EVMSG_STARTED = 0x40000003;
inline constexpr uint32_t EVMSG_STOPPED = 0x40000004;
inline constexpr uint32_t EVMSG_PAUSED = 0x40000005;
inline constexpr uint32_t EVMSG_CONTINUED = 0x40000006;
inline constexpr uint32_t EVMSG_SHUTDOWN = 0x4000000A;
inline constexpr uint32_t EVMSG_GENERIC_INFORMATION = 0x40000011;
inline constexpr uint32_t EVMSG_INTERVAL_CHANGED = 0x40000012;
inline constexpr uint32_t EVMSG_FAILED_CONNECT_SCM = 0xC0000007;
inline constexpr uint32_t EVMSG_FAILED_OPEN_SERVICE = 0xC0000008;
inline constexpr uint32_t EVMSG_FAILED_DELETE_SERVICE = 0xC0000009;
inline constexpr uint32_t EVMSG_FAILED_START = 0xC000000B;
inline constexpr uint32_t EVMSG_FAILED_STOP = 0xC000000C;
inline constexpr uint32_t EVMSG_FAILED_CONTINUE = 0xC000000D;
inline constexpr uint32_t EVMSG_FAILED_PAUSE = 0xC000000E;
inline constexpr uint32_t EVMSG_FAILED_WAIT_STATE = 0xC000000F;
inline constexpr uint32_t EVMSG_FAILED_QUERY_STATUS = 0xC0000010;

inline constexpr int kLanguageEnglish = 1033;
inline constexpr int kLanguageChinese = 2052;

// The language of the system log's texts, from the locale of the process:
// the first non-empty of LC_ALL, LC_MESSAGES and LANG; Chinese when it
// begins with "zh", English otherwise (also when none is set).
int SelectMessageLanguage();

// The message of `eventId` in `language` with %1, %2, ... replaced by the
// insertion strings (a missing one by nothing), ending in CR LF. An id the
// table does not hold gives its number and the insertion strings.
std::string FormatEventMessage(uint32_t eventId, const std::vector<std::string>& strings, int language);

// The service-log text of `eventId`; empty for an id without one.
std::string EventMirrorText(uint32_t eventId);

// `text` with %1 ... %9 replaced by `inserts` (a missing one by nothing).
std::string InsertStrings(const std::string& text, const std::vector<std::string>& inserts);
