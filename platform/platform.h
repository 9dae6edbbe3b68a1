// The operating-system services the portable core calls, under the names
// the Windows kernel and C runtime give them. This is the one place that
// chooses them: the Windows build takes the real kernel32 and runtime
// (CMake's platform target defines THREAD_DEMO_WINDOWS_KERNEL there); every
// other build takes the declarations of windows_api.h, which the Linux
// layer in linux/ implements on POSIX threads and sysfs, and which the
// tests' fake layer implements with answers of their choosing.
#pragma once

#if defined(THREAD_DEMO_WINDOWS_KERNEL)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <process.h>
#else
#include "windows_api.h"
#endif

// The one service of the program's own, beside the Windows ones.
#include "output_room.h"

#include <climits>
#include <cstdint>

// What the runtime's thread start returns when it cannot start a thread:
// the all-ones value. On Windows it is also the process's own
// pseudo-handle, which a wait would block on for good.
constexpr uintptr_t FailedThreadStart = ~uintptr_t{0};

// The processors one affinity mask can name: the bits of the machine word,
// and so the widest a processor group can be for this program.
constexpr uint32_t AffinityMaskBits = sizeof(KAFFINITY) * CHAR_BIT;
