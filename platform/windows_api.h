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
typedef ULONG_PTR KAFFINITY;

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
    RelationAll = 0xffff,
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

// The variable-size records of GetLogicalProcessorInformationEx, which
// describe every processor group of the machine; the fixed-size ones above
// describe the caller's group alone. Each record starts with its kind and
// its size in bytes, and the next one follows it at that size. The layouts
// are Windows' own; the core checks their offsets at compile time.

// A processor group and processors in it, by their bits in the group.
// Windows refuses one whose Reserved words are not zero.
struct GROUP_AFFINITY {
    KAFFINITY Mask;
    WORD Group;
    WORD Reserved[3];
};
typedef GROUP_AFFINITY* PGROUP_AFFINITY;

// A core's or a package's processors: GroupCount masks, one per group it
// has processors in. The array runs on past its declared length.
struct PROCESSOR_RELATIONSHIP {
    BYTE Flags;
    BYTE EfficiencyClass;
    BYTE Reserved[20];
    WORD GroupCount;
    GROUP_AFFINITY GroupMask[1];
};

struct PROCESSOR_GROUP_INFO {
    BYTE MaximumProcessorCount; // the most processors the group can hold
    BYTE ActiveProcessorCount;
    BYTE Reserved[38];
    KAFFINITY ActiveProcessorMask;
};

// The machine's groups, in group order. The array runs on past its
// declared length, to ActiveGroupCount entries.
struct GROUP_RELATIONSHIP {
    WORD MaximumGroupCount;
    WORD ActiveGroupCount;
    BYTE Reserved[20];
    PROCESSOR_GROUP_INFO GroupInfo[1];
};

struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    DWORD Size;
    union {
        PROCESSOR_RELATIONSHIP Processor; // RelationProcessorCore, RelationProcessorPackage
        GROUP_RELATIONSHIP Group;         // RelationGroup
    };
};
typedef SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;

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

// Binds the thread to processors of one group; the previous binding goes
// to previousGroupAffinity where that is not null. FALSE when refused, with
// the reason in GetLastError().
BOOL SetThreadGroupAffinity(HANDLE thread, const GROUP_AFFINITY* groupAffinity,
                            PGROUP_AFFINITY previousGroupAffinity);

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

// The records of one kind (or of every kind, RelationAll) over every group
// of the machine. Looked up by name, as the query above is.
BOOL GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer,
                                      PDWORD returnedLength);
