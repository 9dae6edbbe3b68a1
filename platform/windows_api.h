// The Windows services the portable core calls, with their types and
// constants, for the builds that have no windows.h: the Linux layer
// implements them, and so does the tests' fake layer. platform.h chooses
// between this and the real windows.h.
//
// The widths are the Windows ones (DWORD is 32 bits, DWORD_PTR and
// ULONG_PTR are a machine word), so the core computes masks and record
// sizes the same way on every system.
#pragma once

#include <cstdint>

#define WINAPI

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef DWORD* PDWORD;
typedef unsigned long long ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t INT_PTR;
typedef void* HANDLE;
typedef struct PlatformModule* HMODULE;
typedef const wchar_t* LPCWSTR;
typedef const char* LPCSTR;
typedef INT_PTR (*FARPROC)();

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;

enum LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
    RelationGroup = 4,
};

enum PROCESSOR_CACHE_TYPE {
    CacheUnified = 0,
    CacheInstruction = 1,
    CacheData = 2,
    CacheTrace = 3,
};

struct CACHE_DESCRIPTOR {
    BYTE Level;
    BYTE Associativity;
    WORD LineSize;
    DWORD Size;
    PROCESSOR_CACHE_TYPE Type;
};

struct PROCESSOR_CORE_FIELDS {
    BYTE Flags;
};

struct NUMA_NODE_FIELDS {
    DWORD NodeNumber;
};

// The Windows record layout: a machine word, a 32-bit kind and a 16-byte
// union, which makes 24 bytes in a 32-bit process and 32 in a 64-bit one.
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
    ULONG_PTR ProcessorMask;
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    union {
        PROCESSOR_CORE_FIELDS ProcessorCore;
        NUMA_NODE_FIELDS NumaNode;
        CACHE_DESCRIPTOR Cache;
        ULONGLONG Reserved[2];
    };
};
typedef SYSTEM_LOGICAL_PROCESSOR_INFORMATION* PSYSTEM_LOGICAL_PROCESSOR_INFORMATION;

static_assert(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) == (sizeof(void*) == 4 ? 24 : 32),
              "processor records must have the Windows size");

// The runtime's thread start: the new thread runs start(arglist) and is
// running when the call returns. Returns a handle for the calls below, or
// the all-ones value when the thread could not be started (the reason is
// in GetLastError()).
uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arglist);

// Blocks until the thread has ended or the time (milliseconds, or
// INFINITE) has passed. WAIT_FAILED for anything that is not a started
// thread.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Sets the thread's priority level. The result tells whether it took.
BOOL SetThreadPriority(HANDLE thread, int priority);

// Binds the thread to the processors whose bits are set; returns the
// previous mask, or 0 when refused, with the reason in GetLastError().
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);

// The error code of the last failed call above, made on this thread.
DWORD GetLastError();
void SetLastError(DWORD errorCode);

// Run-time lookup of a kernel entry by name: null where it is absent.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// The machine's processor cores and packages as records. The core never
// calls it by name: it looks it up with GetProcAddress, as on Windows,
// where older systems lack it.
BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer,
                                    PDWORD returnedLength);
