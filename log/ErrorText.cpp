/*
 * Gives the system's text for an error code, zero meaning errno.
 */
#include "log/ErrorText.h"

#include <cerrno>

#include "platform/SystemErrors.h"

std::string GetErrorText(int code) {
  if (code == 0) code = errno;
  return SystemErrorText(code);
}
