#include "placement.h"

#include "kernel_entry.h"
#include "logical_processors.h"
#include "message.h"
#include "texts.h"

namespace {

typedef BOOL(WINAPI* GroupAffinitySetter)(HANDLE, const GROUP_AFFINITY*, PGROUP_AFFINITY);

// The placement state belongs to the main thread, which alone places
// workers, so it needs no lock.
ProcessorLayout Layout = OneGroupLayout(0);
uint32_t ProcessorIndex = 0;
FILE* Reports = nullptr;
// Looked up where there are several groups; without it a processor outside
// group 0 is refused with the code the lookup left.
GroupAffinitySetter SetGroupAffinity = nullptr;
DWORD GroupAffinityLookupError = 0;

// Binds the thread to its place; false with *error set when refused. A
// machine of one group is bound as one without groups, by its mask alone.
bool Bind(HANDLE handle, bool located, const ProcessorPlace& place, DWORD_PTR mask, DWORD* error) {
    if (Layout.groupCount == 1 || (place.group == 0 && SetGroupAffinity == nullptr)) {
        if (SetThreadAffinityMask(handle, mask) != 0) {
            return true;
        }
    } else if (SetGroupAffinity == nullptr) {
        *error = GroupAffinityLookupError;
        return false;
    } else {
        // Reserved stays zero: Windows refuses the affinity otherwise.
        GROUP_AFFINITY affinity{};
        affinity.Mask = mask;
        affinity.Group = located ? place.group : 0;
        if (SetGroupAffinity(handle, &affinity, nullptr)) {
            return true;
        }
    }
    *error = GetLastError();
    return false;
}

} // namespace

uint32_t BeginPlacement(FILE* reports) {
    Reports = reports;
    Layout = ProbeLogicalProcessors().layout;
    ProcessorIndex = 0;
    SetGroupAffinity = nullptr;
    GroupAffinityLookupError = 0;
    if (Layout.groupCount > 1) {
        SetGroupAffinity = EntryAs<GroupAffinitySetter>(
            FindKernelEntry("SetThreadGroupAffinity", &GroupAffinityLookupError));
    }
    return Layout.count;
}

uint32_t NextProcessorIndex(uint32_t index, uint32_t count) {
    return index + 1 < count ? index + 1 : 0;
}

void ComposeReport(char* text, size_t size, uint32_t processor, bool assigned, DWORD_PTR mask,
                   DWORD error) {
    if (assigned) {
        // The mask as the signed machine word: bit 31 reads -2147483648 in
        // a 32-bit build and 2147483648 in a 64-bit one.
        std::snprintf(text, size, SUCCESS_REPORT_FORMAT, static_cast<unsigned long>(processor),
                      static_cast<long long>(static_cast<intptr_t>(mask)));
    } else {
        // Ends the line: the next message may begin with a worker's number,
        // which would otherwise run on into this code.
        std::snprintf(text, size, REFUSAL_REPORT_FORMAT, static_cast<unsigned long>(processor),
                      static_cast<unsigned long>(error));
    }
}

void AssignDedicatedProcessor(HANDLE handle) {
    const uint32_t index = ProcessorIndex;
    SetThreadPriority(handle, THREAD_PRIORITY_TIME_CRITICAL);
    // The index counts the processors that are there: the worker goes to
    // the index-th of them, past any hole in their numbering (a processor
    // taken offline, say), and its report names that processor's own
    // number. Without a count the index stays 0 and every worker is given
    // processor 0. An index beyond the layout's processors has no bit; the
    // mask is then 0, and the platform refuses it.
    ProcessorPlace place{0, 0, index};
    const bool located = LocateProcessor(Layout, index, &place) || Layout.count == 0;
    const DWORD_PTR mask = located ? static_cast<DWORD_PTR>(1) << place.bit : 0;
    ProcessorIndex = NextProcessorIndex(index, Layout.count);

    DWORD error = 0;
    const bool assigned = Bind(handle, located, place, mask, &error);
    char report[256];
    ComposeReport(report, sizeof report, place.number, assigned, mask, error);
    // A report that cannot be written is said once; the worker runs on.
    WriteOutput(Reports, stderr, report);
}
