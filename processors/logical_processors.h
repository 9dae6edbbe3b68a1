// Counting the machine's logical processors from the platform's
// processor-core records.
#pragma once

#include <cstdint>

#include "platform.h"

// The number of set bits over the full width of the mask word.
uint32_t CountMaskBits(ULONG_PTR mask);

// The logical processors summed over the processor-core records, or 0 when
// they cannot be learned. The query is looked up by name at run time, so the
// program still runs where the platform lacks it.
uint32_t CountLogicalProcessors();
