// Finding an entry of the kernel module by name at run time, so that the
// program starts and runs on a system that lacks it: the core's one way to
// a platform service that may be missing, on every platform alike (over
// GetModuleHandleW and GetProcAddress), so it stands beside platform.h.
#pragma once

#include "platform.h"

// The entry named in kernel32, or null where the system lacks it. Then
// *error, where not null, holds the code that the failed lookup left.
FARPROC FindKernelEntry(const char* name, DWORD* error);

// An entry as a function pointer of its real type. Through void (*)(), the
// one function pointer type that converts to and from any other without a
// cast-function-type warning.
template <typename Function>
Function EntryAs(FARPROC entry) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(entry));
}
