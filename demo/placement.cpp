#include "placement.h"

#include <climits>

#include "logical_processors.h"
#include "message.h"
#include "texts.h"

namespace {

// The placement state belongs to the main thread, which alone places
// workers, so it needs no lock.
uint32_t ProcessorCount = 0;
uint32_t ProcessorIndex = 0;
FILE* Reports = nullptr;

constexpr uint32_t MaskBits = sizeof(DWORD_PTR) * CHAR_BIT;

} // namespace

void BeginPlacement(FILE* reports) {
    Reports = reports;
    ProcessorCount = CountLogicalProcessors();
    ProcessorIndex = 0;
}

uint32_t NextProcessorIndex(uint32_t index, uint32_t count) {
    return index + 1 < count ? index + 1 : 0;
}

void AssignDedicatedProcessor(HANDLE handle) {
    const uint32_t processor = ProcessorIndex;
    SetThreadPriority(handle, THREAD_PRIORITY_TIME_CRITICAL);
    // Shifted in the mask's own width. A processor beyond the word has no
    // bit in it; the mask is then 0, and the platform refuses it.
    const DWORD_PTR mask = processor < MaskBits ? static_cast<DWORD_PTR>(1) << processor : 0;
    ProcessorIndex = NextProcessorIndex(processor, ProcessorCount);

    char report[256];
    if (SetThreadAffinityMask(handle, mask) != 0) {
        // The mask as the signed machine word: bit 31 reads -2147483648 in
        // a 32-bit build and 2147483648 in a 64-bit one.
        std::snprintf(report, sizeof report, SUCCESS_REPORT_FORMAT,
                      static_cast<unsigned long>(processor),
                      static_cast<long long>(static_cast<intptr_t>(mask)));
    } else {
        const DWORD error = GetLastError();
        // Ends the line: the next message may begin with a worker's number,
        // which would otherwise run on into this code.
        std::snprintf(report, sizeof report, REFUSAL_REPORT_FORMAT,
                      static_cast<unsigned long>(processor), static_cast<unsigned long>(error));
    }
    WriteText(Reports, report);
}
