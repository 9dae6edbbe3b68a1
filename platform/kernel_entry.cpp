/*
 * Looks the name up in kernel32 at run time and fetches the error code only on failure.
 */
#include "kernel_entry.h"

FARPROC FindKernelEntry(const char* name, DWORD* error) {
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    FARPROC entry = kernel != nullptr ? GetProcAddress(kernel, name) : nullptr;
    if (entry == nullptr && error != nullptr) {
        *error = GetLastError();
    }
    return entry;
}
