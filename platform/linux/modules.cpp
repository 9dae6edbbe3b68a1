// Run-time lookup of kernel entries by name, over the layer's own table.
// A module or entry that the table lacks is not found, exactly as on a
// Windows system whose kernel32 lacks an export.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwctype>

#include "platform.h"

struct ModuleEntry {
    const char* name;
    FARPROC address;
};

struct PlatformModule {
    const wchar_t* name;
    const ModuleEntry* entries;
    size_t entryCount;
};

namespace {

// Entries are stored as the generic function pointer type; void (*)() is
// the type that converts to and from any other without a warning.
template <typename Function>
FARPROC AsEntry(Function* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

const ModuleEntry Kernel32Entries[] = {
    {"GetLogicalProcessorInformation", AsEntry(&GetLogicalProcessorInformation)},
    {"GetLogicalProcessorInformationEx", AsEntry(&GetLogicalProcessorInformationEx)},
    {"SetThreadGroupAffinity", AsEntry(&SetThreadGroupAffinity)},
};

PlatformModule Modules[] = {
    {L"kernel32", Kernel32Entries, sizeof Kernel32Entries / sizeof Kernel32Entries[0]},
};

// Module names compare as on Windows: without regard to case, with or
// without the ".dll" ending.
bool SameModuleName(const wchar_t* asked, const wchar_t* known) {
    size_t i = 0;
    for (; known[i] != L'\0'; ++i) {
        if (std::towlower(static_cast<wint_t>(asked[i])) != static_cast<wint_t>(known[i])) {
            return false;
        }
    }
    if (asked[i] == L'\0') {
        return true;
    }
    const wchar_t* ending = L".dll";
    for (size_t j = 0; ending[j] != L'\0'; ++j) {
        if (std::towlower(static_cast<wint_t>(asked[i + j])) != static_cast<wint_t>(ending[j])) {
            return false;
        }
    }
    return asked[i + 4] == L'\0';
}

} // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr) {
        SetLastError(EINVAL);
        return nullptr;
    }
    for (PlatformModule& module : Modules) {
        if (SameModuleName(moduleName, module.name)) {
            return &module;
        }
    }
    SetLastError(ENOENT);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    bool known = false;
    for (PlatformModule& candidate : Modules) {
        known = known || module == &candidate;
    }
    if (!known || procName == nullptr) {
        SetLastError(EINVAL);
        return nullptr;
    }
    for (size_t i = 0; i < module->entryCount; ++i) {
        if (std::strcmp(module->entries[i].name, procName) == 0) {
            return module->entries[i].address;
        }
    }
    SetLastError(ENOENT);
    return nullptr;
}
