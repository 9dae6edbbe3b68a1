// What the fake platform layer answers, and what it was asked.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

// One answer of the fake processor query.
struct FakeQueryStep {
    BOOL result;
    DWORD error;                                               // the last error after a failure
    DWORD length;                                              // the length the query reports
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records; // written on success
};

struct FakeAffinityCall {
    HANDLE thread;
    DWORD_PTR mask;
};

struct FakePlatform {
    bool hasQuery = true;
    // The query's answers in order; the last one repeats.
    std::vector<FakeQueryStep> queryScript;
    size_t queryCalls = 0;
    std::vector<DWORD> offeredLengths; // the length passed in on each call
    std::vector<bool> offeredBuffers;  // whether a buffer came with it

    // Affinity: refused for these masks with the error code below.
    std::vector<DWORD_PTR> refusedMasks;
    DWORD refusalError = 0;
    std::vector<FakeAffinityCall> affinityCalls;
    std::vector<int> priorities;
};

// Resets the fake to answer as a machine with processorCount processors,
// one core record each, plus a package record over all of them.
void ResetFakePlatform(unsigned processorCount);

FakePlatform& Fake();

SYSTEM_LOGICAL_PROCESSOR_INFORMATION FakeRecord(LOGICAL_PROCESSOR_RELATIONSHIP kind,
                                                ULONG_PTR mask);
