// The machine's logical processors as placement rotates over them.
#pragma once

#include <cstdint>

#include "platform.h"

// Windows has at most 32 processor groups of 64; the Linux layer's groups
// of 32 (in a 32-bit build) reach the kernel's largest CPU count, 8,192,
// at 256. Processors of groups beyond these are left out.
constexpr uint32_t MaxProcessorGroups = 256;

// The processor groups laid end to end in group order, each as wide as the
// most processors it can hold (at most the mask's width), so that the
// processor at bit b of a group is numbered over the whole machine as the
// widths of the groups before it plus b; and in each group the processors
// that are there, as a mask within its width. A group need not be full: a
// processor taken offline, hardware threads switched off, or numbering
// with gaps leave bits clear anywhere, so the processors that are there
// are counted and rotated over, not the width.
struct ProcessorLayout {
    uint32_t count; // the processors there, over every group; 0 when they cannot be learned
    uint32_t groupCount;
    uint8_t groupWidths[MaxProcessorGroups];
    KAFFINITY processors[MaxProcessorGroups];
};

// A machine of one group as wide as the mask, holding these processors:
// what a system without processor groups is, and, holding none, what
// placement falls back to without a count.
ProcessorLayout OneGroupLayout(KAFFINITY processors);

// Where a processor is: its group, its bit there, and its number over the
// whole machine.
struct ProcessorPlace {
    WORD group;
    uint32_t bit;
    uint32_t number;
};

// The processor at index (from 0) of those that are there, taken group by
// group and in each from the lowest bit up. False, with place untouched,
// where there are no more than index of them.
bool LocateProcessor(const ProcessorLayout& layout, uint32_t index, ProcessorPlace* place);
