#include "logical_processors.h"

#include <new>

#include "kernel_entry.h"

namespace {

typedef BOOL(WINAPI* FixedSizeQuery)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);
typedef BOOL(WINAPI* VariableSizeQuery)(LOGICAL_PROCESSOR_RELATIONSHIP,
                                        PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, PDWORD);

// One of the two queries, and for the variable-size one the kind asked for.
struct RecordQuery {
    FixedSizeQuery fixedSize;
    VariableSizeQuery variableSize;
    LOGICAL_PROCESSOR_RELATIONSHIP kind;
};

BOOL Ask(const RecordQuery& query, unsigned char* block, DWORD* length) {
    if (query.variableSize != nullptr) {
        return query.variableSize(
            query.kind, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(block), length);
    }
    return query.fixedSize(reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION>(block), length);
}

// The query's records in a block for the caller to delete[], and their
// length; false where it failed or no block could be had. The query says
// how long a block it needs; it can need more on the next call (a
// processor came online), so keep offering what it asks.
bool QueryRecords(const RecordQuery& query, unsigned char** records, DWORD* length) {
    unsigned char* block = nullptr;
    *length = 0;
    while (!Ask(query, block, length)) {
        DWORD error = GetLastError();
        delete[] block;
        block = nullptr;
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            return false;
        }
        block = new (std::nothrow) unsigned char[*length];
        if (block == nullptr) {
            return false;
        }
    }
    // A query that answers at once, without a block, has written nothing.
    if (block == nullptr) {
        *length = 0;
    }
    *records = block;
    return true;
}

ProcessorProbe Failed() {
    return ProcessorProbe{OneGroupLayout(0), NoProcessorQuery};
}

ProcessorProbe ProbeVariableSizeRecords(FARPROC entry) {
    const VariableSizeQuery query = EntryAs<VariableSizeQuery>(entry);
    unsigned char* cores = nullptr;
    DWORD coresLength = 0;
    if (!QueryRecords(RecordQuery{nullptr, query, RelationProcessorCore}, &cores, &coresLength)) {
        return Failed();
    }
    unsigned char* groups = nullptr;
    DWORD groupsLength = 0;
    ProcessorProbe probe{OneGroupLayout(0), VariableSizeRecords};
    if (!QueryRecords(RecordQuery{nullptr, query, RelationGroup}, &groups, &groupsLength) ||
        !LayOutVariableSizeRecords(groups, groupsLength, cores, coresLength, &probe.layout)) {
        probe = Failed();
    }
    delete[] groups;
    delete[] cores;
    return probe;
}

} // namespace

ProcessorProbe ProbeFixedSizeRecords() {
    FARPROC entry = FindKernelEntry("GetLogicalProcessorInformation", nullptr);
    if (entry == nullptr) {
        return Failed();
    }
    unsigned char* records = nullptr;
    DWORD length = 0;
    if (!QueryRecords(RecordQuery{EntryAs<FixedSizeQuery>(entry), nullptr, RelationProcessorCore},
                      &records, &length)) {
        return Failed();
    }
    ProcessorProbe probe{LayOutFixedSizeRecords(records, length), FixedSizeRecords};
    delete[] records;
    return probe;
}

ProcessorProbe ProbeLogicalProcessors() {
    FARPROC entry = FindKernelEntry("GetLogicalProcessorInformationEx", nullptr);
    return entry != nullptr ? ProbeVariableSizeRecords(entry) : ProbeFixedSizeRecords();
}

uint32_t CountLogicalProcessors() {
    return ProbeLogicalProcessors().layout.count;
}
