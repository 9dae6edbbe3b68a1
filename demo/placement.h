// Placing each worker on a logical processor of its own, in rotation, at
// time-critical priority, with a report of each assignment.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform.h"

// Once per run, before the first worker: counts the logical processors,
// starts the rotation at processor 0 and sends the reports to the stream.
void BeginPlacement(FILE* reports);

// Raises the thread to time-critical priority, binds it to the next
// processor of the rotation and reports the outcome.
void AssignDedicatedProcessor(HANDLE handle);

// The processor after index, wrapping to 0 after the last of count.
uint32_t NextProcessorIndex(uint32_t index, uint32_t count);
