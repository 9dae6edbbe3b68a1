// Walking the processor records that the platform's queries return: pure
// reading of a block of bytes, shared by the probe, its tests and the
// fuzzer. A block holds what the query wrote and is length bytes long;
// nothing past length is read.
#pragma once

#include <cstdint>

#include "platform.h"
#include "processor_layout.h"

// The number of set bits over the full width of the mask word.
uint32_t CountMaskBits(ULONG_PTR mask);

// GetLogicalProcessorInformation's fixed-size records: one group, the
// caller's, holding the logical processors of the core records. Only whole
// records count. The count is the core records' processors summed, as the
// query has always been read: a processor that two records name (which no
// Windows writes) counts twice, and the index past the processors there
// has none to be placed on.
ProcessorLayout LayOutFixedSizeRecords(const unsigned char* block, DWORD length);

// GetLogicalProcessorInformationEx's variable-size records: the groups of
// the first group record of groupBlock, and the processors of the core
// records of coreBlock laid over them. A processor counts once for each
// (group, bit) it has inside its group's width, however many records name
// it: a 32-bit program under WOW64 sees the masks of processors 32 to 63
// folded onto bits 0 to 31. False where groupBlock has no whole group
// record with a group in it.
bool LayOutVariableSizeRecords(const unsigned char* groupBlock, DWORD groupLength,
                               const unsigned char* coreBlock, DWORD coreLength,
                               ProcessorLayout* layout);
