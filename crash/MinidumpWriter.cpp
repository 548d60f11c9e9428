/*
 * Writes a minidump of a crashed process to an open file. The header and stream directory are
 * first appended as zeros, every stream follows them, and both are filled in at offset 0 once each
 * stream's position and size are known. All buffers come from the caller's tagDumpScratch, and one
 * process map read from /proc serves the stack ranges, the build-id reader and the module list.
 * The crashed thread's registers come from the signal context and the other threads' from their
 * stopped state; each context and stack is written before the thread list that points at them.
 */
#include "crash/MinidumpWriter.h"

#include <cpuid.h>
#include <sched.h>
#include <sys/utsname.h>

#include <ctime>

#include "crash/DumpFile.h"
#include "crash/ElfBuildId.h"
#include "crash/RawSyscall.h"
#include "crash/SignalSafeText.h"

namespace {

using namespace minidump;

// Bytes below the stack pointer that are still taken into the stack copy.
constexpr std::uint64_t kRedZone = 128;  // below the stack pointer, still in use
// How far above a stack pointer outside any readable mapping StackRange looks for a readable
// mapping to use instead.
constexpr std::uint64_t kStackSearch = 64 * 1024;
// Size of the stack copy when no memory map could be read.
constexpr std::uint64_t kStackWindowWithoutMap = 64 * 1024;

// Copies exactly sizeof(to) bytes, so `from` must hold at least that many.
template <class T>
void CopyBytes(T& to, const void* from) {
  const unsigned char* in = static_cast<const unsigned char*>(from);
  unsigned char* out = reinterpret_cast<unsigned char*>(&to);
  for (std::size_t i = 0; i < sizeof to; ++i) out[i] = in[i];
}

template <class T>
void Clear(T& record) {
  unsigned char* out = reinterpret_cast<unsigned char*>(&record);
  for (std::size_t i = 0; i < sizeof record; ++i) out[i] = 0;
}

// The text must be zero-terminated.
std::size_t Length(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

void ContextFromSignal(const tagCrashContext& crash, ContextAmd64& out) {
  // Cleared first so fields the signal context does not supply, such as ds, es and the vector
  // registers, are written as zeros.
  Clear(out);
  const greg_t* g = crash.context.uc_mcontext.gregs;
  out.contextFlags = kContextFull;
  out.rax = static_cast<std::uint64_t>(g[REG_RAX]);
  out.rcx = static_cast<std::uint64_t>(g[REG_RCX]);
  out.rdx = static_cast<std::uint64_t>(g[REG_RDX]);
  out.rbx = static_cast<std::uint64_t>(g[REG_RBX]);
  out.rsp = static_cast<std::uint64_t>(g[REG_RSP]);
  out.rbp = static_cast<std::uint64_t>(g[REG_RBP]);
  out.rsi = static_cast<std::uint64_t>(g[REG_RSI]);
  out.rdi = static_cast<std::uint64_t>(g[REG_RDI]);
  out.r8 = static_cast<std::uint64_t>(g[REG_R8]);
  out.r9 = static_cast<std::uint64_t>(g[REG_R9]);
  out.r10 = static_cast<std::uint64_t>(g[REG_R10]);
  out.r11 = static_cast<std::uint64_t>(g[REG_R11]);
  out.r12 = static_cast<std::uint64_t>(g[REG_R12]);
  out.r13 = static_cast<std::uint64_t>(g[REG_R13]);
  out.r14 = static_cast<std::uint64_t>(g[REG_R14]);
  out.r15 = static_cast<std::uint64_t>(g[REG_R15]);
  out.rip = static_cast<std::uint64_t>(g[REG_RIP]);
  out.eflags = static_cast<std::uint32_t>(g[REG_EFL]);
  // cs, gs, fs and ss packed into one word, 16 bits each.
  const std::uint64_t segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  out.cs = static_cast<std::uint16_t>(segments);
  out.gs = static_cast<std::uint16_t>(segments >> 16);
  out.fs = static_cast<std::uint16_t>(segments >> 32);
  out.ss = static_cast<std::uint16_t>(segments >> 48);
  // Without a floating-point area in the signal context, the FXSAVE image and MXCSR stay zero.
  if (crash.hasFpregs) {
    CopyBytes(out.fxsave, &crash.fpregs);
    out.mxCsr = crash.fpregs.mxcsr;
  }
}

void ContextFromTrace(const tagStoppedThread& thread, ContextAmd64& out) {
  Clear(out);
  // A thread whose registers could not be read is listed without them.
  if (!thread.hasRegisters) return;
  const user_regs_struct& r = thread.regs;
  out.contextFlags = kContextFull;
  out.rax = r.rax;
  out.rcx = r.rcx;
  out.rdx = r.rdx;
  out.rbx = r.rbx;
  out.rsp = r.rsp;
  out.rbp = r.rbp;
  out.rsi = r.rsi;
  out.rdi = r.rdi;
  out.r8 = r.r8;
  out.r9 = r.r9;
  out.r10 = r.r10;
  out.r11 = r.r11;
  out.r12 = r.r12;
  out.r13 = r.r13;
  out.r14 = r.r14;
  out.r15 = r.r15;
  out.rip = r.rip;
  out.eflags = static_cast<std::uint32_t>(r.eflags);
  out.cs = static_cast<std::uint16_t>(r.cs);
  out.ds = static_cast<std::uint16_t>(r.ds);
  out.es = static_cast<std::uint16_t>(r.es);
  out.fs = static_cast<std::uint16_t>(r.fs);
  out.gs = static_cast<std::uint16_t>(r.gs);
  out.ss = static_cast<std::uint16_t>(r.ss);
  CopyBytes(out.fxsave, &thread.fpregs);
  out.mxCsr = thread.fpregs.mxcsr;
}

// The part of the stack in use above `sp`: from just below it (the red zone)
// to the end of its mapping, at most kMaxStackBytes. A stack pointer that
// has run into the guard page (an overflow) takes the stack just above it.
bool StackRange(tagProcessMaps& maps, std::uint64_t sp, std::uint64_t& low, std::uint64_t& high) {
  // A zero stack pointer gives no range, so the thread is listed without stack memory.
  if (sp == 0) return false;
  if (maps.lineCount == 0) {
    // No memory map (/proc cannot be read): a fixed window above the stack
    // pointer; what cannot be read of it is written as zeros.
    low = sp >= kRedZone ? (sp - kRedZone) & ~std::uint64_t{15} : 0;
    high = low + kStackWindowWithoutMap;
    return true;
  }
  const tagMapping* line = maps.Find(sp);
  if (line == nullptr || !line->readable) {
    line = nullptr;
    // Takes the first listed readable mapping that starts above sp within kStackSearch bytes,
    // which is the stack just above a guard page.
    for (std::size_t i = 0; i < maps.lineCount; ++i) {
      const tagMapping& candidate = maps.lines[i];
      if (candidate.start > sp && candidate.start - sp <= kStackSearch && candidate.readable) {
        line = &candidate;
        break;
      }
    }
    if (line == nullptr) return false;
  }
  low = sp >= kRedZone ? (sp - kRedZone) & ~std::uint64_t{15} : 0;
  // low is clamped to the mapping's start so the copy stays inside it; high is the mapping's end,
  // cut to kMaxStackBytes above low.
  if (low < line->start) low = line->start;
  high = line->end;
  if (high - low > kMaxStackBytes) high = low + kMaxStackBytes;
  return true;
}

// Writes the context and the stack of one thread; fills its list entry.
void WriteThread(DumpFile& file, tagProcessMaps& maps, std::uint32_t tid, const ContextAmd64& context,
                 std::uint64_t tlsBase, Thread& entry) {
  // The entry is only filled here; the thread list appends it later, once the context and stack
  // positions are known.
  Clear(entry);
  entry.threadId = tid;
  entry.teb = tlsBase;
  entry.context.size = sizeof context;
  // The context is appended before the stack; its position goes into the entry and, for the
  // crashed thread, into the exception stream.
  entry.context.rva = file.AppendRecord(context);
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  // With no range the stack keeps size 0, which also keeps this thread out of the memory list.
  if (StackRange(maps, context.rsp, low, high)) {
    entry.stack.start = low;
    entry.stack.memory = file.AppendMemory(low, static_cast<std::size_t>(high - low));
  }
}

std::uint32_t WriteSystemInfo(DumpFile& file) {
  SystemInfo info;
  Clear(info);
  info.processorArchitecture = kArchitectureAmd64;
  info.platformId = kPlatformLinux;

  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 0 returns the vendor text in EBX, EDX, ECX order.
  if (__get_cpuid(0, &a, &b, &c, &d) != 0) {
    info.vendorId[0] = b;
    info.vendorId[1] = d;
    info.vendorId[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
    info.versionInformation = a;
    info.featureInformation = d;
    // Example: a = 0x000906EA gives family 6, model 0xE and extended model 0x90, so processorLevel
    // 6 and processorRevision 0x9E0A (model high byte, stepping low); for family 0xF the extended
    // family is added to the level.
    const unsigned family = (a >> 8) & 0xf;
    const unsigned model = (a >> 4) & 0xf;
    info.processorLevel = static_cast<std::uint16_t>(family == 0xf ? family + ((a >> 20) & 0xff) : family);
    info.processorRevision = static_cast<std::uint16_t>(
        ((family == 0x6 || family == 0xf ? model | ((a >> 12) & 0xf0) : model) << 8) | (a & 0xf));
  }
  unsigned long mask[16] = {};
  // The syscall returns how many mask bytes it filled, and a negative error leaves the count at 0;
  // the set bits are the CPUs this process may run on, capped at 255 for the byte field.
  const long maskBytes = rawsys::Sys(SYS_sched_getaffinity, 0, sizeof mask, mask);
  unsigned count = 0;
  for (long i = 0; i < maskBytes / static_cast<long>(sizeof(unsigned long)); ++i) {
    count += static_cast<unsigned>(__builtin_popcountl(mask[i]));
  }
  info.processorCount = static_cast<std::uint8_t>(count > 255 ? 255 : count);

  // The kernel's release ("6.1.0-18-amd64") gives the version numbers; the
  // whole uname line goes into the service-pack text.
  struct utsname names;
  Clear(names);
  // Room for four uname fields, three spaces and the terminating zero; it stays empty if uname
  // fails, giving an empty text.
  char line[sizeof names.sysname + sizeof names.release + sizeof names.version + sizeof names.machine + 4] = {};
  if (rawsys::Sys(SYS_uname, &names) == 0) {
    const char* at = names.release;
    std::uint32_t* parts[3] = {&info.majorVersion, &info.minorVersion, &info.buildNumber};
    // Reads up to three dot-separated numbers: "6.1.0-18-amd64" gives 6, 1 and 0, stopping at the
    // '-'; parts not reached stay 0.
    for (std::uint32_t* part : parts) {
      while (*at >= '0' && *at <= '9') *part = *part * 10 + static_cast<std::uint32_t>(*at++ - '0');
      if (*at != '.') break;
      ++at;
    }
    char* out = line;
    const char* fields[4] = {names.sysname, names.release, names.version, names.machine};
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *out++ = ' ';
      for (const char* p = fields[i]; *p != '\0'; ++p) *out++ = *p;
    }
    *out = '\0';
  }
  // The text goes after the record, so its position is patched into csdVersionRva once known.
  const std::uint32_t where = file.AppendRecord(info);
  const std::uint32_t text = file.AppendString(line, Length(line));
  file.WriteAt(where + static_cast<std::uint32_t>(__builtin_offsetof(SystemInfo, csdVersionRva)), &text,
               sizeof text);
  return where;
}

// One module per ELF file mapped from its start; its extent runs over the
// following lines of the same file and the anonymous lines among them.
Location WriteModules(DumpFile& file, tagProcessMaps& maps, tagDumpScratch& scratch) {
  std::uint32_t count = 0;
  // At most tagDumpScratch::kModules modules are listed; further files are left out.
  for (std::size_t i = 0; i < maps.lineCount && count < tagDumpScratch::kModules; ++i) {
    const tagMapping& line = maps.lines[i];
    // Only readable lines that map a path starting with '/' from file offset 0 can start a module.
    if (line.offset != 0 || line.nameLength == 0 || maps.text[line.nameOffset] != '/' || !line.readable) continue;
    std::uint8_t id[kMaxBuildIdSize];
    std::size_t idLength = 0;
    // A file without a 64-bit ELF header is skipped; one without a build id is still listed, with
    // a 4-byte code-view record holding only the tag.
    if (!ReadElfBuildId(maps, line.start, id, idLength)) continue;
    tagDumpModule& module = scratch.modules[count++];
    module.base = line.start;
    std::uint64_t end = line.end;
    // Example: a.so at offset 0 over [0x1000, 0x2000), an anonymous line, then a.so at offset
    // 0x1000 over [0x3000, 0x5000) give size 0x4000; another name, or a new offset-0 line of the
    // same file, ends the extent.
    for (std::size_t j = i + 1; j < maps.lineCount; ++j) {
      const tagMapping& next = maps.lines[j];
      if (next.nameLength == 0) continue;
      if (!maps.SameName(line, next) || next.offset == 0) break;
      end = next.end;
    }
    module.size = end - line.start;
    // Names and code-view records are appended first and their positions kept in scratch, because
    // the module records must follow the count without gaps.
    module.nameRva = file.AppendString(maps.text + line.nameOffset, line.nameLength);
    module.cvRva = file.AppendRecord(kElfBuildIdTag);
    file.Append(id, idLength);
    module.cvSize = static_cast<std::uint32_t>(sizeof kElfBuildIdTag + idLength);
  }
  // The list is a 32-bit count followed by the records, so its size is 4 + 108 bytes per module.
  Location list{0, file.AppendRecord(count)};
  for (std::uint32_t i = 0; i < count; ++i) {
    const tagDumpModule& module = scratch.modules[i];
    Module record;
    Clear(record);
    record.baseOfImage = module.base;
    // The extent is truncated to 32 bits.
    record.sizeOfImage = static_cast<std::uint32_t>(module.size);
    record.moduleNameRva = module.nameRva;
    record.cvRecord = Location{module.cvSize, module.cvRva};
    file.AppendRecord(record);
  }
  list.size = file.Position() - list.rva;
  return list;
}

Location WriteException(DumpFile& file, const tagCrashContext& crash, Location context) {
  ExceptionStream stream;
  Clear(stream);
  stream.threadId = static_cast<std::uint32_t>(crash.tid);
  stream.exception.code = static_cast<std::uint32_t>(crash.info.si_signo);
  stream.exception.flags = static_cast<std::uint32_t>(crash.info.si_code);
  // A signal raised by the hardware carries the faulting address; one sent
  // by a process carries its sender instead.
  if (crash.info.si_code > 0) {
    stream.exception.address = reinterpret_cast<std::uint64_t>(crash.info.si_addr);
  } else {
    stream.exception.parameterCount = 2;
    stream.exception.parameters[0] = static_cast<std::uint64_t>(crash.info.si_pid);
    stream.exception.parameters[1] = static_cast<std::uint64_t>(crash.info.si_uid);
  }
  stream.threadContext = context;
  return Location{sizeof stream, file.AppendRecord(stream)};
}

// WriteMinidump fills exactly this many directory entries, one per stream.
constexpr std::uint32_t kStreamCount = 10;

}  // namespace

bool WriteMinidump(int fd, const tagCrashContext& crash, tagDumpScratch& scratch) noexcept {
  DumpFile file(fd, scratch.ioBuffer, sizeof scratch.ioBuffer);
  tagProcessMaps maps;
  maps.text = scratch.mapsText;
  maps.textCapacity = sizeof scratch.mapsText;
  maps.lines = scratch.mapLines;
  maps.lineCapacity = tagDumpScratch::kMapLines;
  maps.Read(crash.pid);

  Directory directory[kStreamCount];
  Clear(directory);
  std::uint32_t streams = 0;
  Header header;
  Clear(header);
  // The header and the zeroed directory reserve the first 32 + 120 bytes, which are overwritten at
  // the end.
  file.AppendRecord(header);
  file.AppendRecord(directory);

  directory[streams++] = Directory{kSystemInfo, Location{sizeof(SystemInfo), WriteSystemInfo(file)}};

  MiscInfo misc;
  Clear(misc);
  misc.sizeOfInfo = sizeof misc;
  misc.flags1 = kMiscProcessId;
  misc.processId = static_cast<std::uint32_t>(crash.pid);
  directory[streams++] = Directory{kMiscInfo, Location{sizeof misc, file.AppendRecord(misc)}};

  // The threads: the crashed one first, then the stopped ones.
  const std::size_t threadCount = 1 + scratch.threadCount;
  ContextAmd64 context;
  ContextFromSignal(crash, context);
  Thread first;
  WriteThread(file, maps, static_cast<std::uint32_t>(crash.tid), context, crash.fsBase, first);
  for (std::size_t i = 0; i < scratch.threadCount; ++i) {
    tagStoppedThread& stopped = scratch.threads[i];
    ContextFromTrace(stopped, context);
    WriteThread(file, maps, static_cast<std::uint32_t>(stopped.tid), context, stopped.regs.fs_base, stopped.entry);
  }
  // Index 0 is the crashed thread's entry held here; index i > 0 is stored in scratch.threads[i -
  // 1].
  const auto entryOf = [&](std::size_t i) -> const Thread& { return i == 0 ? first : scratch.threads[i - 1].entry; };

  const std::uint32_t count = static_cast<std::uint32_t>(threadCount);
  // Example: three threads give 4 + 3 * 48 = 148 bytes.
  Location threadList{0, file.AppendRecord(count)};
  for (std::size_t i = 0; i < threadCount; ++i) file.AppendRecord(entryOf(i));
  threadList.size = file.Position() - threadList.rva;
  directory[streams++] = Directory{kThreadList, threadList};

  // Every stack again as plain memory, pointing at the same bytes.
  std::uint32_t stacks = 0;
  // Counts only threads whose stack was written, matching the descriptors appended below, which
  // point at the bytes the thread entries already refer to.
  for (std::size_t i = 0; i < threadCount; ++i) stacks += entryOf(i).stack.memory.size > 0 ? 1 : 0;
  Location memoryList{0, file.AppendRecord(stacks)};
  for (std::size_t i = 0; i < threadCount; ++i) {
    if (entryOf(i).stack.memory.size > 0) file.AppendRecord(entryOf(i).stack);
  }
  memoryList.size = file.Position() - memoryList.rva;
  directory[streams++] = Directory{kMemoryList, memoryList};

  // The exception stream points at the crashed thread's context record written above.
  directory[streams++] = Directory{kException, WriteException(file, crash, first.context)};
  directory[streams++] = Directory{kModuleList, WriteModules(file, maps, scratch)};

  directory[streams++] = Directory{kLinuxMaps, Location{static_cast<std::uint32_t>(maps.textLength),
                                                        file.Append(maps.text, maps.textLength)}};
  char path[64];
  signalsafe::ProcPath(path, crash.pid, "status");
  directory[streams++] = Directory{kLinuxProcStatus, file.AppendFileContent(path)};
  signalsafe::ProcPath(path, crash.pid, "auxv");
  directory[streams++] = Directory{kLinuxAuxv, file.AppendFileContent(path)};
  signalsafe::ProcPath(path, crash.pid, "cmdline");
  directory[streams++] = Directory{kLinuxCmdLine, file.AppendFileContent(path)};
  // Everything appended is flushed before the reserved header and directory at the start are
  // filled in.
  file.Flush();

  header.signature = kSignature;
  header.version = kVersion;
  header.streamCount = streams;
  // The directory sits right after the 32-byte header, where it was reserved.
  header.directoryRva = sizeof header;
  timespec now{};
  rawsys::Sys(SYS_clock_gettime, CLOCK_REALTIME, &now);
  // Wall-clock seconds, truncated to 32 bits.
  header.timeDateStamp = static_cast<std::uint32_t>(now.tv_sec);
  file.WriteAt(sizeof header, directory, sizeof directory);
  file.WriteAt(0, &header, sizeof header);
  // False when any append or write on the file failed.
  return !file.Failed();
}
