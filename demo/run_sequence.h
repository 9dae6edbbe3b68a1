// The program's one pass: banner, dialogue, launch, placement and wait.
#pragma once

#include <cstdint>

// Room in the table of worker handles, and so the most workers a run starts.
constexpr int32_t ThreadTableSize = 250;

// Returns the exit status: 0 after a count below 1, 1 when input ended
// before a count or no worker could be started. Once a worker runs it
// does not return: the workers never end.
int32_t RunThreadDemo();
