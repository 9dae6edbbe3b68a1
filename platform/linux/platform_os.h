// The Windows thread and processor services, provided on Linux.
//
// Handles are not pointers: each names a slot of the layer's own thread
// table, so a handle that was never returned by _beginthread (the failure
// value included) is refused with an error code instead of being followed.
// Last-error codes are errno values, except ERROR_INSUFFICIENT_BUFFER,
// which the processor query reports with the Windows number because its
// callers look for it.
#pragma once

#include "windows_types.h"

// The runtime's thread start: the new thread runs start(arglist). Returns
// a handle for the calls below, or the all-ones value when the thread could
// not be started (the reason is in GetLastError()).
uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arglist);

// Blocks until the thread has ended or the time (milliseconds, or INFINITE)
// has passed. WAIT_FAILED for anything that is not a started thread.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Maps the Windows priority levels onto the scheduler (thread_priority.h):
// time-critical is SCHED_RR 1 where the kernel allows it under a real-time
// budget, else the strongest nice value the process may set; the others
// are nice values in the normal class. A caller that hands out real-time
// priority runs above it itself until it next waits.
BOOL SetThreadPriority(HANDLE thread, int priority);

// Binds the thread to the CPUs whose bits are set; returns the previous
// mask, or 0 with the kernel's errno in GetLastError() when refused.
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);

// The error code of the last failed call above, made on this thread.
DWORD GetLastError();

// Modules and their entries are the layer's own table; "kernel32" holds
// GetLogicalProcessorInformation.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// The machine's processor cores and packages from sysfs, as records.
BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer,
                                    PDWORD returnedLength);
