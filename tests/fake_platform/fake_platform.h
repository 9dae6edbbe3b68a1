// The fake platform: the services of platform.h implemented with answers
// each test chooses, and a record of what the core asked of them, so that
// the core's placement and probe are tested on any machine, of any size.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

// One answer of the fake fixed-size processor query.
struct FakeQueryStep {
    BOOL result;
    DWORD error;                                               // the last error after a failure
    DWORD length;                                              // the length the query reports
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records; // written on success
};

// One answer of the fake variable-size query, its records as bytes.
struct FakeExStep {
    BOOL result;
    DWORD error;
    DWORD length;
    std::vector<unsigned char> bytes; // written on success, as far as the buffer goes
};

struct FakeAffinityCall {
    HANDLE thread;
    DWORD_PTR mask;
};

struct FakeGroupAffinityCall {
    HANDLE thread;
    WORD group;
    KAFFINITY mask;
};

// A group binding the fake refuses, with its code.
struct FakeGroupRefusal {
    WORD group;
    KAFFINITY mask;
    DWORD error;
};

struct FakePlatform {
    bool hasQuery = true;
    // The query's answers in order; the last one repeats.
    std::vector<FakeQueryStep> queryScript;
    size_t queryCalls = 0;
    std::vector<DWORD> offeredLengths; // the length passed in on each call
    std::vector<bool> offeredBuffers;  // whether a buffer came with it

    // The variable-size query, where it exists: one script for the core
    // records and one for the group record, each in order, the last
    // answer repeating.
    bool hasExQuery = false;
    std::vector<FakeExStep> coreScript;
    std::vector<FakeExStep> groupScript;
    std::vector<LOGICAL_PROCESSOR_RELATIONSHIP> exKinds; // asked for, call by call
    std::vector<DWORD> exOfferedLengths;

    // Affinity: refused for these masks with the error code below.
    std::vector<DWORD_PTR> refusedMasks;
    DWORD refusalError = 0;
    std::vector<FakeAffinityCall> affinityCalls;
    std::vector<int> priorities;

    bool hasGroupAffinity = true;
    std::vector<FakeGroupRefusal> refusedGroupAffinities;
    std::vector<FakeGroupAffinityCall> groupAffinityCalls;

    size_t outputWaits = 0; // the waits for room in an output
};

// What GetProcAddress leaves for an entry the fake lacks, as Windows does:
// ERROR_PROC_NOT_FOUND.
constexpr DWORD FakeLookupError = 127;

// Resets the fake to answer as a machine with processorCount processors,
// one core record each, plus a package record over all of them, through the
// fixed-size query alone. The processors numbered in offline are left out of
// every record, as a processor taken offline is.
void ResetFakePlatform(unsigned processorCount, const std::vector<unsigned>& offline = {});

// Resets the fake to answer as a machine with processor groups of these
// widths, every processor active and a core of its own but those offline
// (numbered over the machine: the widths of the groups before plus the
// bit), through both queries (the fixed-size one describing group 0, as
// Windows' does for a thread there).
void ResetFakePlatformWithGroups(const std::vector<unsigned>& widths,
                                 const std::vector<unsigned>& offline = {});

FakePlatform& Fake();

SYSTEM_LOGICAL_PROCESSOR_INFORMATION FakeRecord(LOGICAL_PROCESSOR_RELATIONSHIP kind,
                                                ULONG_PTR mask);

// Variable-size records as Windows lays them out, each at its own Size.
std::vector<unsigned char> FakeCoreRecord(const std::vector<GROUP_AFFINITY>& masks);
std::vector<unsigned char> FakeGroupRecord(const std::vector<unsigned>& widths);
GROUP_AFFINITY FakeGroupMask(WORD group, KAFFINITY mask);
// The records one after another.
std::vector<unsigned char> Joined(const std::vector<std::vector<unsigned char>>& records);
// A two-step script: 122 with the length of the bytes, then the bytes.
std::vector<FakeExStep> FakeExAnswer(const std::vector<unsigned char>& bytes);
