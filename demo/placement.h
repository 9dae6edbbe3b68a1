// Placing each worker on a logical processor of its own, in rotation, at
// time-critical priority, with a report of each assignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"

// Once per run, before the first worker: learns the logical processors and
// their groups, starts the rotation at the first of them and sends the
// reports to the stream. Returns the processor count (0 when it cannot be
// learned).
uint32_t BeginPlacement(FILE* reports);

// Raises the thread to time-critical priority, binds it to the next
// processor of the rotation and reports the outcome.
void AssignDedicatedProcessor(HANDLE handle);

// The processor after index, wrapping to 0 after the last of count.
uint32_t NextProcessorIndex(uint32_t index, uint32_t count);

// The report of one assignment, whole, into text: processor by its number
// over the whole machine, and then the mask it was bound with (its bit in
// its group) or the error code of the refusal.
void ComposeReport(char* text, size_t size, uint32_t processor, bool assigned, DWORD_PTR mask,
                   DWORD error);
