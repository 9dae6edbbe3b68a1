/*
 * Builds a one-group layout from a mask, and turns an index over the processors present into a
 * group, bit and machine-wide number by walking the groups' masks.
 */
#include "processor_layout.h"

#include "processor_records.h"

ProcessorLayout OneGroupLayout(KAFFINITY processors) {
    ProcessorLayout layout{};
    layout.count = CountMaskBits(processors);
    layout.groupCount = 1;
    layout.groupWidths[0] = static_cast<uint8_t>(AffinityMaskBits);
    layout.processors[0] = processors;
    return layout;
}

bool LocateProcessor(const ProcessorLayout& layout, uint32_t index, ProcessorPlace* place) {
    uint32_t first = 0;
    for (uint32_t group = 0; group < layout.groupCount; ++group) {
        const KAFFINITY processors = layout.processors[group];
        const uint32_t here = CountMaskBits(processors);
        if (index < here) {
            uint32_t bit = 0;
            for (uint32_t before = index;; ++bit) {
                if ((processors >> bit & 1) != 0) {
                    if (before == 0) {
                        break;
                    }
                    --before;
                }
            }
            *place = ProcessorPlace{static_cast<WORD>(group), bit, first + bit};
            return true;
        }
        // The index drops by the processors present, but first grows by the full width: with
        // widths of 64 and masks 0b101 and 0b10, index 2 gives group 1, bit 1, number 65.
        index -= here;
        first += layout.groupWidths[group];
    }
    return false;
}
