#include "platform/SignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace {

// Room for the handler's own frames on top of what the system asks for.
constexpr std::size_t kHandlerRoom = 64 * 1024;

struct ThreadSignalStack {
  void* mapping = nullptr;
  std::size_t size = 0;

  ~ThreadSignalStack() {
    if (mapping == nullptr) return;
    // The stack must no longer be in use when its memory goes.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mapping, size);
  }
};

thread_local ThreadSignalStack t_stack;

std::size_t StackSize(std::size_t page) {
  long minimum = ::sysconf(_SC_MINSIGSTKSZ);
  std::size_t size = kHandlerRoom + (minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
  return (size + page - 1) / page * page;
}

}  // namespace

bool EnsureSignalStack() noexcept {
  if (t_stack.mapping != nullptr) return true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;

  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t usable = StackSize(page);
  // One inaccessible page below the stack turns an overflow of the handler
  // itself into a fault instead of a silent overwrite.
  const std::size_t total = usable + page;
  void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return false;
  ::mprotect(mapping, page, PROT_NONE);

  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = usable;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, total);
    return false;
  }
  t_stack.mapping = mapping;
  t_stack.size = total;
  return true;
}
