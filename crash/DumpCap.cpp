/*
 * Keeps the dump directory under a size limit using raw system calls only, so it can run inside
 * the crash handler. PruneDumps reads the directory with getdents64, counts the entries
 * IsDumpFileName accepts, finds the one whose 14-digit time sorts lowest, unlinks it and starts a
 * fresh pass, until at most `keep` remain. The limit lives in an atomic so any thread can set it.
 */
#include "crash/DumpCap.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/syscall.h>

#include <atomic>

#include "crash/RawSyscall.h"

namespace {

std::atomic<int> g_maxDumpFiles{kDefaultMaxDumpFiles};

// Laid out as the kernel's getdents64 record: inode, next offset, record length, type, then the
// NUL-terminated name, which runs past the declared one byte.
struct tagDirEntry {
  unsigned long long inode;
  long long offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

constexpr char kPrefix[] = "VovodeRoza_";
constexpr char kSuffix[] = ".dmp";

std::size_t Length(const char* text) noexcept {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

int Compare(const char* a, const char* b) noexcept {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

// The part of a dump name after its last "_": the 14-digit time.
const char* TimePart(const char* name) noexcept {
  const char* last = name;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '_') last = p + 1;
  }
  return last;
}

}  // namespace

void SetMaxDumpFiles(int count) noexcept { g_maxDumpFiles.store(count < 1 ? 1 : count); }
int MaxDumpFiles() noexcept { return g_maxDumpFiles.load(); }

bool IsDumpFileName(const char* name) noexcept {
  const std::size_t length = Length(name);
  const std::size_t prefix = sizeof kPrefix - 1;
  const std::size_t suffix = sizeof kSuffix - 1;
  if (length < prefix + 14 + suffix) return false;
  for (std::size_t i = 0; i < prefix; ++i) {
    if (name[i] != kPrefix[i]) return false;
  }
  for (std::size_t i = 0; i < suffix; ++i) {
    if (name[length - suffix + i] != kSuffix[i]) return false;
  }
  for (std::size_t i = length - suffix - 14; i < length - suffix; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  // The 14 digits must follow a '_'. At the minimum length of 29 that is the prefix's own '_' at
  // index 10, so "VovodeRoza_" plus 14 digits plus ".dmp" also passes.
  return name[length - suffix - 15] == '_';
}

int PruneDumps(const char* directory, int keep) noexcept {
  if (keep < 0) keep = 0;
  int removed = 0;
  // One pass finds the count and the oldest; each removal takes a pass. The
  // folder holds few files: the limit itself, give or take.
  for (;;) {
    const long fd = rawsys::Open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return removed;
    int count = 0;
    char oldest[NAME_MAX + 1] = {};
    alignas(8) char buffer[4096];
    for (;;) {
      const long got = rawsys::Sys(SYS_getdents64, fd, buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const tagDirEntry* entry = reinterpret_cast<const tagDirEntry*>(buffer + at);
        at += entry->length;
        // Only entries the kernel reports as regular files count; any other type, including an
        // unreported one, is skipped.
        if (entry->type != 8 /* DT_REG */ || !IsDumpFileName(entry->name)) continue;
        ++count;
        // On equal times the first one seen stays the oldest. The digits have a fixed width, so
        // comparing them as text orders them by time.
        if (oldest[0] == '\0' || Compare(TimePart(entry->name), TimePart(oldest)) < 0) {
          std::size_t i = 0;
          for (; entry->name[i] != '\0' && i < NAME_MAX; ++i) oldest[i] = entry->name[i];
          oldest[i] = '\0';
        }
      }
    }
    if (count <= keep || oldest[0] == '\0') {
      rawsys::Close(static_cast<int>(fd));
      return removed;
    }
    const long unlinked = rawsys::Sys(SYS_unlinkat, fd, oldest, 0);
    rawsys::Close(static_cast<int>(fd));
    // A failed unlink ends the loop, since the next pass would pick the same oldest file again.
    if (unlinked != 0) return removed;
    ++removed;
  }
}
