#include "fake_platform.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "platform.h"

namespace {
FakePlatform State;
DWORD LastError = 0;
HMODULE const Kernel = reinterpret_cast<HMODULE>(uintptr_t{0x4B00});

BOOL WINAPI FakeQuery(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD length) {
    State.offeredLengths.push_back(*length);
    State.offeredBuffers.push_back(buffer != nullptr);
    size_t step = std::min(State.queryCalls, State.queryScript.size() - 1);
    ++State.queryCalls;
    const FakeQueryStep& answer = State.queryScript[step];
    if (answer.result && buffer != nullptr) {
        std::memcpy(buffer, answer.records.data(),
                    std::min<size_t>(*length, answer.records.size() * sizeof answer.records[0]));
    }
    if (!answer.result) {
        LastError = answer.error;
    }
    *length = answer.length;
    return answer.result;
}
} // namespace

FakePlatform& Fake() {
    return State;
}

SYSTEM_LOGICAL_PROCESSOR_INFORMATION FakeRecord(LOGICAL_PROCESSOR_RELATIONSHIP kind,
                                                ULONG_PTR mask) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION record;
    std::memset(&record, 0, sizeof record);
    record.ProcessorMask = mask;
    record.Relationship = kind;
    return record;
}

void ResetFakePlatform(unsigned processorCount) {
    State = FakePlatform{};
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
    ULONG_PTR all = 0;
    for (unsigned cpu = 0; cpu < processorCount; ++cpu) {
        records.push_back(FakeRecord(RelationProcessorCore, ULONG_PTR{1} << cpu));
        all |= ULONG_PTR{1} << cpu;
    }
    records.push_back(FakeRecord(RelationProcessorPackage, all));
    DWORD length = static_cast<DWORD>(records.size() * sizeof records[0]);
    State.queryScript = {{FALSE, ERROR_INSUFFICIENT_BUFFER, length, {}},
                         {TRUE, 0, length, records}};
}

uintptr_t _beginthread(void (*)(void*), unsigned, void*) {
    return FailedThreadStart;
}

DWORD WaitForSingleObject(HANDLE, DWORD) {
    return WAIT_FAILED;
}

BOOL SetThreadPriority(HANDLE, int priority) {
    State.priorities.push_back(priority);
    return TRUE;
}

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
    State.affinityCalls.push_back({thread, mask});
    // Garble the last error first, as an unrelated call in between would.
    LastError = 9999;
    if (mask == 0 || std::find(State.refusedMasks.begin(), State.refusedMasks.end(), mask) !=
                         State.refusedMasks.end()) {
        LastError = mask == 0 ? 87 : State.refusalError;
        return 0;
    }
    return 1;
}

DWORD GetLastError() {
    return LastError;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
    return std::wcscmp(name, L"kernel32") == 0 ? Kernel : nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (module != Kernel || !State.hasQuery ||
        std::strcmp(name, "GetLogicalProcessorInformation") != 0) {
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&FakeQuery));
}
