#include "logical_processors.h"

#include <new>

namespace {

typedef BOOL(WINAPI* LogicalProcessorQuery)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);

const DWORD RecordSize = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);

LogicalProcessorQuery FindQuery() {
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    if (kernel == nullptr) {
        return nullptr;
    }
    FARPROC entry = GetProcAddress(kernel, "GetLogicalProcessorInformation");
    // Through void (*)(), the one function pointer type that converts to
    // and from any other without a cast-function-type warning.
    return reinterpret_cast<LogicalProcessorQuery>(reinterpret_cast<void (*)()>(entry));
}

} // namespace

uint32_t CountMaskBits(ULONG_PTR mask) {
    uint32_t count = 0;
    for (; mask != 0; mask >>= 1) {
        count += static_cast<uint32_t>(mask & 1);
    }
    return count;
}

uint32_t CountLogicalProcessors() {
    LogicalProcessorQuery query = FindQuery();
    if (query == nullptr) {
        return 0;
    }
    unsigned char* block = nullptr;
    DWORD length = 0;
    // The query says how long a block it needs; it can need more on the
    // next call (a processor came online), so keep offering what it asks.
    while (!query(reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION>(block), &length)) {
        DWORD error = GetLastError();
        delete[] block;
        block = nullptr;
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            return 0;
        }
        block = new (std::nothrow) unsigned char[length];
        if (block == nullptr) {
            return 0;
        }
    }
    uint32_t count = 0;
    // Only whole records: a tail shorter than a record is ignored.
    for (DWORD end = RecordSize; end <= length && end >= RecordSize; end += RecordSize) {
        const auto* record =
            reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION*>(block + end - RecordSize);
        if (record->Relationship == RelationProcessorCore) {
            count += CountMaskBits(record->ProcessorMask);
        }
    }
    delete[] block;
    return count;
}
