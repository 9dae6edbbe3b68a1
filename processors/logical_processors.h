// Counting the machine's logical processors from the platform's
// processor-core records, and learning the processor groups they lie in.
#pragma once

#include <cstdint>

#include "platform.h"
#include "processor_layout.h"
#include "processor_records.h"

// Which of the platform's queries a layout was learned from.
enum ProcessorQuery {
    NoProcessorQuery,   // neither was found, or the one found failed
    FixedSizeRecords,   // GetLogicalProcessorInformation: the caller's group only
    VariableSizeRecords // GetLogicalProcessorInformationEx: every group
};

struct ProcessorProbe {
    ProcessorLayout layout; // a count of 0, in one group, when the probe failed
    ProcessorQuery query;
};

// The logical processors of every group, from the variable-size records
// where the platform has their query, else from the fixed-size ones, as a
// single group. The queries are looked up by name at run time, so the
// program still runs where the platform lacks them. Every failure gives a
// count of 0; the record blocks are released on every way out.
ProcessorProbe ProbeLogicalProcessors();

// The same from the fixed-size records alone.
ProcessorProbe ProbeFixedSizeRecords();

// The count of ProbeLogicalProcessors.
uint32_t CountLogicalProcessors();
