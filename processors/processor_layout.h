// The machine's logical processors as placement rotates over them.
#pragma once

#include <cstdint>

#include "platform.h"

// Windows has at most 32 processor groups of 64; the Linux layer's groups
// of 32 (in a 32-bit build) reach the kernel's largest CPU count, 8,192,
// at 256. Processors of groups beyond these are left out.
constexpr uint32_t MaxProcessorGroups = 256;

// How many logical processors there are, and the processor groups they lie
// in, laid end to end in group order, each as wide as the most processors
// it can hold (at most the mask's width). Processor k is in the group whose
// span holds k, at bit k minus the widths of the groups before it.
struct ProcessorLayout {
    uint32_t count; // 0 when the processors cannot be learned
    uint32_t groupCount;
    uint8_t groupWidths[MaxProcessorGroups];
};

// A machine of one group as wide as the mask: what a system without
// processor groups is, and what placement falls back to without a count.
ProcessorLayout OneGroupLayout(uint32_t count);

// Where a processor is: its group and its bit there.
struct ProcessorPlace {
    WORD group;
    uint32_t bit;
};

// False for a processor beyond every group.
bool LocateProcessor(const ProcessorLayout& layout, uint32_t processor, ProcessorPlace* place);
