#pragma once
#include <string>

// The system's text for error `code`, trimmed; 0 means the calling thread's
// last error (errno, read at the moment of the call). Empty for a code that
// has no text.
std::string GetErrorText(int code);
