#include "processor_layout.h"

ProcessorLayout OneGroupLayout(uint32_t count) {
    ProcessorLayout layout{};
    layout.count = count;
    layout.groupCount = 1;
    layout.groupWidths[0] = static_cast<uint8_t>(AffinityMaskBits);
    return layout;
}

bool LocateProcessor(const ProcessorLayout& layout, uint32_t processor, ProcessorPlace* place) {
    uint32_t first = 0;
    for (uint32_t group = 0; group < layout.groupCount; ++group) {
        if (processor - first < layout.groupWidths[group]) {
            place->group = static_cast<WORD>(group);
            place->bit = processor - first;
            return true;
        }
        first += layout.groupWidths[group];
    }
    return false;
}
