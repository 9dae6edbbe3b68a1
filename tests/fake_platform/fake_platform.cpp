/*
 * Answers the Windows calls the core makes from one shared State, whose scripts and refusal lists
 * a test fills beforehand and whose call records it reads afterwards. A reset replaces State and
 * builds scripts from records that the Fake... helpers lay out. The core reaches the queries and
 * the group binding through GetModuleHandleW and GetProcAddress, while the other services are
 * plain functions here. Scripts advance by call and not by buffer, so an answer depends on how
 * many queries came before it.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>

#include "platform.h"

namespace {
FakePlatform State;
// Kept outside State, so a reset leaves the last error as it was.
DWORD LastError = 0;
// Only compared, never dereferenced: any nonzero value would do.
HMODULE const Kernel = reinterpret_cast<HMODULE>(uintptr_t{0x4B00});

BOOL WINAPI FakeQuery(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD length) {
    State.offeredLengths.push_back(*length);
    State.offeredBuffers.push_back(buffer != nullptr);
    // Stays on the last step once the script runs out: with two steps, calls 0, 1, 2 and 3 take
    // steps 0, 1, 1 and 1. The script must hold at least one step, or size() - 1 wraps round.
    size_t step = std::min(State.queryCalls, State.queryScript.size() - 1);
    ++State.queryCalls;
    const FakeQueryStep& answer = State.queryScript[step];
    if (answer.result && buffer != nullptr) {
        // Bounded by the length offered as well as by the records, so a script that succeeds with
        // more than the caller made room for can't overrun the buffer. This must run before
        // *length is overwritten with the scripted length.
        std::memcpy(buffer, answer.records.data(),
                    std::min<size_t>(*length, answer.records.size() * sizeof answer.records[0]));
    }
    if (!answer.result) {
        LastError = answer.error;
    }
    *length = answer.length;
    return answer.result;
}

BOOL WINAPI FakeExQuery(LOGICAL_PROCESSOR_RELATIONSHIP kind,
                        PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer, PDWORD length) {
    const std::vector<FakeExStep>& script =
        kind == RelationGroup ? State.groupScript : State.coreScript;
    // Counts the earlier calls of this kind, before this one is recorded below, so the core and
    // group scripts advance independently even when their calls alternate.
    const size_t asked =
        static_cast<size_t>(std::count(State.exKinds.begin(), State.exKinds.end(), kind));
    State.exKinds.push_back(kind);
    State.exOfferedLengths.push_back(*length);
    const FakeExStep& answer = script[std::min(asked, script.size() - 1)];
    if (answer.result && buffer != nullptr) {
        std::memcpy(buffer, answer.bytes.data(), std::min<size_t>(*length, answer.bytes.size()));
    }
    if (!answer.result) {
        LastError = answer.error;
    }
    *length = answer.length;
    return answer.result;
}

BOOL WINAPI FakeSetThreadGroupAffinity(HANDLE thread, const GROUP_AFFINITY* affinity,
                                       PGROUP_AFFINITY) {
    // Recorded before any refusal, so refused bindings show up in the calls too.
    State.groupAffinityCalls.push_back({thread, affinity->Group, affinity->Mask});
    // A success leaves this junk code behind, so only a failure has a meaningful last error.
    LastError = 9999;
    // Windows refuses a group affinity with anything in its Reserved words.
    if (affinity->Mask == 0 || affinity->Reserved[0] != 0 || affinity->Reserved[1] != 0 ||
        affinity->Reserved[2] != 0) {
        LastError = 87;
        return FALSE;
    }
    for (const FakeGroupRefusal& refusal : State.refusedGroupAffinities) {
        if (refusal.group == affinity->Group && refusal.mask == affinity->Mask) {
            LastError = refusal.error;
            return FALSE;
        }
    }
    return TRUE;
}

template <typename Function>
FARPROC AsEntry(Function* function) {
    // Goes through void (*)(), which GCC's function cast warning accepts as a generic function
    // type.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

void Append(std::vector<unsigned char>* bytes, const void* data, size_t size) {
    const unsigned char* from = static_cast<const unsigned char*>(data);
    bytes->insert(bytes->end(), from, from + size);
}

bool IsOffline(const std::vector<unsigned>& offline, unsigned processor) {
    return std::find(offline.begin(), offline.end(), processor) != offline.end();
}

} // namespace

FakePlatform& Fake() {
    return State;
}

SYSTEM_LOGICAL_PROCESSOR_INFORMATION FakeRecord(LOGICAL_PROCESSOR_RELATIONSHIP kind,
                                                ULONG_PTR mask) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION record;
    // Clears the union and any padding too, since the record is later copied out as raw bytes.
    std::memset(&record, 0, sizeof record);
    record.ProcessorMask = mask;
    record.Relationship = kind;
    return record;
}

GROUP_AFFINITY FakeGroupMask(WORD group, KAFFINITY mask) {
    GROUP_AFFINITY affinity{};
    affinity.Mask = mask;
    affinity.Group = group;
    return affinity;
}

std::vector<unsigned char> FakeCoreRecord(const std::vector<GROUP_AFFINITY>& masks) {
    constexpr size_t MasksAt = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) +
                               offsetof(PROCESSOR_RELATIONSHIP, GroupMask);
    // Room for one mask even when there are none, as the structure declares an array of one. With
    // 16-byte masks starting at byte 32, two masks give a size of 64, and none or one gives 48.
    const DWORD size =
        static_cast<DWORD>(MasksAt + std::max<size_t>(1, masks.size()) * sizeof(GROUP_AFFINITY));
    std::vector<unsigned char> bytes(size, 0);
    const LOGICAL_PROCESSOR_RELATIONSHIP kind = RelationProcessorCore;
    std::memcpy(bytes.data(), &kind, sizeof kind);
    std::memcpy(bytes.data() + 4, &size, sizeof size);
    const WORD count = static_cast<WORD>(masks.size());
    // The group count is the WORD directly before the masks, hence two bytes back.
    std::memcpy(bytes.data() + MasksAt - 2, &count, sizeof count);
    std::memcpy(bytes.data() + MasksAt, masks.data(), masks.size() * sizeof(GROUP_AFFINITY));
    return bytes;
}

std::vector<unsigned char> FakeGroupRecord(const std::vector<unsigned>& widths) {
    constexpr size_t InfoAt = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Group) +
                              offsetof(GROUP_RELATIONSHIP, GroupInfo);
    const DWORD size = static_cast<DWORD>(InfoAt + widths.size() * sizeof(PROCESSOR_GROUP_INFO));
    std::vector<unsigned char> bytes;
    const LOGICAL_PROCESSOR_RELATIONSHIP kind = RelationGroup;
    Append(&bytes, &kind, sizeof kind);
    Append(&bytes, &size, sizeof size);
    const WORD groups = static_cast<WORD>(widths.size());
    Append(&bytes, &groups, sizeof groups); // MaximumGroupCount
    Append(&bytes, &groups, sizeof groups); // ActiveGroupCount
    // Zero-fills the reserved bytes between the two counts and the first group's info.
    bytes.resize(InfoAt, 0);
    for (unsigned width : widths) {
        PROCESSOR_GROUP_INFO info{};
        info.MaximumProcessorCount = static_cast<BYTE>(width);
        info.ActiveProcessorCount = static_cast<BYTE>(width);
        // Sets the lowest bits, so a width of 3 gives the mask 7. The bound on AffinityMaskBits
        // keeps the shift defined for wider groups, whose counts above still state the full width.
        for (unsigned bit = 0; bit < width && bit < AffinityMaskBits; ++bit) {
            info.ActiveProcessorMask |= KAFFINITY{1} << bit;
        }
        Append(&bytes, &info, sizeof info);
    }
    return bytes;
}

std::vector<unsigned char> Joined(const std::vector<std::vector<unsigned char>>& records) {
    std::vector<unsigned char> bytes;
    for (const std::vector<unsigned char>& record : records) {
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

std::vector<FakeExStep> FakeExAnswer(const std::vector<unsigned char>& bytes) {
    const DWORD length = static_cast<DWORD>(bytes.size());
    return {{FALSE, ERROR_INSUFFICIENT_BUFFER, length, {}}, {TRUE, 0, length, bytes}};
}

void ResetFakePlatform(unsigned processorCount, const std::vector<unsigned>& offline) {
    State = FakePlatform{};
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
    ULONG_PTR all = 0;
    for (unsigned cpu = 0; cpu < processorCount; ++cpu) {
        if (IsOffline(offline, cpu)) {
            continue;
        }
        // processorCount must not exceed AffinityMaskBits, or this shift is undefined.
        records.push_back(FakeRecord(RelationProcessorCore, ULONG_PTR{1} << cpu));
        all |= ULONG_PTR{1} << cpu;
    }
    // Added even when no processor is left, so the records are never empty; its mask is then 0.
    records.push_back(FakeRecord(RelationProcessorPackage, all));
    DWORD length = static_cast<DWORD>(records.size() * sizeof records[0]);
    State.queryScript = {{FALSE, ERROR_INSUFFICIENT_BUFFER, length, {}},
                         {TRUE, 0, length, records}};
}

void ResetFakePlatformWithGroups(const std::vector<unsigned>& widths,
                                 const std::vector<unsigned>& offline) {
    // Has to come first, as it replaces the whole of State, including what is set below. Group 0
    // starts at number 0, so the offline numbers fit its bits unchanged.
    ResetFakePlatform(widths.empty() ? 0 : std::min<unsigned>(widths[0], AffinityMaskBits),
                      offline);
    State.hasExQuery = true;
    std::vector<std::vector<unsigned char>> cores;
    unsigned first = 0;
    for (size_t group = 0; group < widths.size(); ++group) {
        for (unsigned bit = 0; bit < widths[group] && bit < AffinityMaskBits; ++bit) {
            // With widths 4 and 2, offline number 5 is bit 1 of group 1, because first is 4 by
            // then.
            if (!IsOffline(offline, first + bit)) {
                cores.push_back(
                    FakeCoreRecord({FakeGroupMask(static_cast<WORD>(group), KAFFINITY{1} << bit)}));
            }
        }
        first += std::min<unsigned>(widths[group], AffinityMaskBits);
    }
    State.coreScript = FakeExAnswer(Joined(cores));
    // Built from the widths alone, so offline processors are missing from the core records but
    // still set in the group's mask.
    State.groupScript = FakeExAnswer(FakeGroupRecord(widths));
}

uintptr_t _beginthread(void (*)(void*), unsigned, void*) {
    // Every start fails, so no worker ever runs over this layer.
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
    // Windows returns the previous mask here; any nonzero value means success.
    return 1;
}

DWORD GetLastError() {
    return LastError;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
    return std::wcscmp(name, L"kernel32") == 0 ? Kernel : nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    FARPROC entry = nullptr;
    if (module == Kernel && State.hasQuery &&
        std::strcmp(name, "GetLogicalProcessorInformation") == 0) {
        entry = AsEntry(&FakeQuery);
    } else if (module == Kernel && State.hasExQuery &&
               std::strcmp(name, "GetLogicalProcessorInformationEx") == 0) {
        entry = AsEntry(&FakeExQuery);
    } else if (module == Kernel && State.hasGroupAffinity &&
               std::strcmp(name, "SetThreadGroupAffinity") == 0) {
        entry = AsEntry(&FakeSetThreadGroupAffinity);
    }
    // A successful lookup leaves the last error untouched.
    if (entry == nullptr) {
        LastError = FakeLookupError;
    }
    return entry;
}

// Counted, and over at once: the core's writers are tried on real
// descriptors that fill up over the Linux layer
// (tests/linux/failing_stream_test.cpp).
void WaitForOutputRoom(FILE*) {
    ++State.outputWaits;
}
