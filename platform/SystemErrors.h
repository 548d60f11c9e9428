#pragma once
// Error codes and their texts. An error code is an errno value; conditions of
// the service-manager layer that have no errno value keep numbers of their own
// above every errno value, so the two never collide.

#include <string>

inline constexpr int ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr int ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr int ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr int ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr int ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr int ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr int ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr int ERROR_SERVICE_EXISTS = 1073;

// The system's text for `code`, without white space at either end; empty for
// a code that has no text.
std::string SystemErrorText(int code);
