// A fake platform layer for testing the core: the Windows types, and the
// operations as plain functions whose answers the tests set.
#pragma once

#include "windows_types.h"

uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arglist);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL SetThreadPriority(HANDLE thread, int priority);
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);
DWORD GetLastError();
HMODULE GetModuleHandleW(LPCWSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
