#pragma once
// The records of the minidump file layout, as debuggers read it: a header,
// a directory of streams, and the streams. Every field is little-endian and
// the records are packed: the file offsets ("RVA") are 32-bit.

#include <cstdint>

namespace minidump {

constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;

enum StreamType : std::uint32_t {
  kThreadList = 3,
  kModuleList = 4,
  kMemoryList = 5,
  kException = 6,
  kSystemInfo = 7,
  kMiscInfo = 15,
  // Streams of Linux dumps: the raw text of files under /proc.
  kLinuxCpuInfo = 0x47670003,
  kLinuxProcStatus = 0x47670004,
  kLinuxLsbRelease = 0x47670005,
  kLinuxCmdLine = 0x47670006,
  kLinuxAuxv = 0x47670008,
  kLinuxMaps = 0x47670009,
};

constexpr std::uint16_t kArchitectureAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;
// Code-view record of an ELF module: this tag, then the build id's bytes.
constexpr std::uint32_t kElfBuildIdTag = 0x4270454c;  // "LEpB"

constexpr std::uint32_t kContextAmd64 = 0x00100000;
constexpr std::uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr std::uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr std::uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr std::uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;
constexpr std::uint32_t kContextFull = kContextControl | kContextInteger | kContextSegments | kContextFloatingPoint;

constexpr std::uint32_t kMiscProcessId = 0x1;

#pragma pack(push, 1)

struct Location {
  std::uint32_t size;
  std::uint32_t rva;
};

struct MemoryDescriptor {
  std::uint64_t start;
  Location memory;
};

struct Header {
  std::uint32_t signature;
  std::uint32_t version;
  std::uint32_t streamCount;
  std::uint32_t directoryRva;
  std::uint32_t checkSum;
  std::uint32_t timeDateStamp;
  std::uint64_t flags;
};

struct Directory {
  std::uint32_t streamType;
  Location location;
};

// The x86-64 register record: the first 48 bytes are home slots of the
// calling convention it comes from, unused here.
struct ContextAmd64 {
  std::uint64_t home[6];
  std::uint32_t contextFlags;
  std::uint32_t mxCsr;
  std::uint16_t cs, ds, es, fs, gs, ss;
  std::uint32_t eflags;
  std::uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  std::uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  std::uint64_t rip;
  std::uint8_t fxsave[512];  // the FXSAVE image: x87, MXCSR, XMM0-15
  std::uint8_t vectorRegisters[26 * 16];
  std::uint64_t vectorControl;
  std::uint64_t debugControl;
  std::uint64_t lastBranchToRip, lastBranchFromRip, lastExceptionToRip, lastExceptionFromRip;
};

struct Thread {
  std::uint32_t threadId;
  std::uint32_t suspendCount;
  std::uint32_t priorityClass;
  std::uint32_t priority;
  std::uint64_t teb;  // the thread's TLS base here
  MemoryDescriptor stack;
  Location context;
};

struct FixedFileInfo {
  std::uint32_t fields[13];
};

struct Module {
  std::uint64_t baseOfImage;
  std::uint32_t sizeOfImage;
  std::uint32_t checkSum;
  std::uint32_t timeDateStamp;
  std::uint32_t moduleNameRva;
  FixedFileInfo versionInfo;
  Location cvRecord;
  Location miscRecord;
  std::uint64_t reserved0;
  std::uint64_t reserved1;
};

struct ExceptionRecord {
  std::uint32_t code;   // the signal number on Linux
  std::uint32_t flags;  // the signal's si_code
  std::uint64_t record;
  std::uint64_t address;  // the faulting address, when the signal has one
  std::uint32_t parameterCount;
  std::uint32_t unusedAlignment;
  std::uint64_t parameters[15];
};

struct ExceptionStream {
  std::uint32_t threadId;
  std::uint32_t alignment;
  ExceptionRecord exception;
  Location threadContext;
};

struct SystemInfo {
  std::uint16_t processorArchitecture;
  std::uint16_t processorLevel;
  std::uint16_t processorRevision;
  std::uint8_t processorCount;
  std::uint8_t productType;
  std::uint32_t majorVersion;
  std::uint32_t minorVersion;
  std::uint32_t buildNumber;
  std::uint32_t platformId;
  std::uint32_t csdVersionRva;
  std::uint16_t suiteMask;
  std::uint16_t reserved2;
  std::uint32_t vendorId[3];
  std::uint32_t versionInformation;
  std::uint32_t featureInformation;
  std::uint32_t amdExtendedCpuFeatures;
};

struct MiscInfo {
  std::uint32_t sizeOfInfo;
  std::uint32_t flags1;
  std::uint32_t processId;
  std::uint32_t processCreateTime;
  std::uint32_t processUserTime;
  std::uint32_t processKernelTime;
};

#pragma pack(pop)

static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);

}  // namespace minidump
