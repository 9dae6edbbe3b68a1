// The program's one pass: banner, dialogue, launch, placement and wait.
#pragma once

#include <cstdint>

// However few processors the machine has, this many workers may be asked
// for; on a machine of more processors, as many as it has.
constexpr int32_t MinimumThreadLimit = 250;

// The largest count that may be asked for on a machine of that many
// logical processors.
int32_t ThreadLimitFor(uint32_t processors);

// Returns the exit status: 0 after a count below 1, 1 when input ended or
// could not be read before a count, when the banner or a prompt could not
// be written, or when no worker could be started. Once a worker runs it
// does not return: the workers never end.
int32_t RunThreadDemo();
