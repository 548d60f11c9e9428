#pragma once
// Text pieces the crash-dump writer builds without the C library: decimal
// numbers and /proc paths.

namespace signalsafe {

// Writes the decimal `value` (not negative) at `out`; returns the end.
inline char* PutDecimal(char* out, long value) noexcept {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// "/proc/<pid>/<name>" into `out`, cut to fit.
inline void ProcPath(char (&out)[64], long pid, const char* name) noexcept {
  char* at = out;
  for (const char* p = "/proc/"; *p != '\0'; ++p) *at++ = *p;
  at = PutDecimal(at, pid);
  *at++ = '/';
  while (*name != '\0' && at < out + 63) *at++ = *name++;
  *at = '\0';
}

}  // namespace signalsafe
