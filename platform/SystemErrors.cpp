#include "platform/SystemErrors.h"

#include <string.h>

#include <cstdio>

#include "util/StringUtil.h"

namespace {

const char* ServiceManagerErrorText(int code) {
  switch (code) {
    case ERROR_INVALID_SERVICE_CONTROL:
      return "The control request is not valid for this service.";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "The service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "No service of this name is installed.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
      return "The service cannot accept control requests now.";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "The service is not running.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
      return "The process was not started by the service manager and cannot connect to it.";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return "The service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS:
      return "A service of this name is already installed.";
    default:
      return nullptr;
  }
}

}  // namespace

std::string SystemErrorText(int code) {
  if (const char* text = ServiceManagerErrorText(code)) return text;
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be
  // `buffer`. Codes without a text of their own come back as "Unknown error N".
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (text == nullptr) return std::string();
  char unknown[64];
  std::snprintf(unknown, sizeof unknown, "Unknown error %d", code);
  if (strcmp(text, unknown) == 0) return std::string();
  return Trim(text);
}
