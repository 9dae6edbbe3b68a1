// kernel32's processor queries, from the kernel's CPU topology (sysfs_topology.h).

#include "platform.h"

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "sysfs_topology.h"

namespace linux_layer {

namespace {

// The groups the possible CPUs take.
unsigned GroupCount(const Topology& topology) {
    return CpuGroup(topology.highestPossible) + 1;
}

// The groups a set has CPUs in.
unsigned GroupsOf(const CpuSet& set, unsigned groupCount) {
    unsigned groups = 0;
    for (unsigned g = 0; g < groupCount; ++g) {
        groups += GroupMask(set, g) != 0 ? 1u : 0u;
    }
    return groups;
}

// The records are written field by field at Windows' offsets: a record is
// shorter than the declared structure, whose union has room for the
// largest kind, and its arrays run past their declared length.
template <typename Field>
void Put(unsigned char* at, size_t offset, const Field& field) {
    std::memcpy(at + offset, &field, sizeof field);
}

constexpr size_t HeaderSize = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
constexpr size_t SizeAt = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Size);
constexpr size_t FlagsAt = HeaderSize + offsetof(PROCESSOR_RELATIONSHIP, Flags);
constexpr size_t GroupCountAt = HeaderSize + offsetof(PROCESSOR_RELATIONSHIP, GroupCount);
constexpr size_t MasksAt = HeaderSize + offsetof(PROCESSOR_RELATIONSHIP, GroupMask);
constexpr size_t MaximumGroupsAt = HeaderSize + offsetof(GROUP_RELATIONSHIP, MaximumGroupCount);
constexpr size_t ActiveGroupsAt = HeaderSize + offsetof(GROUP_RELATIONSHIP, ActiveGroupCount);
constexpr size_t GroupInfoAt = HeaderSize + offsetof(GROUP_RELATIONSHIP, GroupInfo);

// A record's size with its masks, or its groups. Sizes stay multiples of
// the masks' alignment, so every record is aligned as Windows' are.
size_t ProcessorRecordSize(unsigned groups) {
    return MasksAt + (groups > 0 ? groups : 1) * sizeof(GROUP_AFFINITY);
}

size_t GroupRecordSize(unsigned groups) {
    return GroupInfoAt + groups * sizeof(PROCESSOR_GROUP_INFO);
}

bool Wants(LOGICAL_PROCESSOR_RELATIONSHIP asked, LOGICAL_PROCESSOR_RELATIONSHIP kind) {
    return asked == RelationAll || asked == kind;
}

// Writes one core or package record at at (when it is not null) and
// returns its size.
size_t PutProcessorRecord(unsigned char* at, LOGICAL_PROCESSOR_RELATIONSHIP kind, const CpuSet& set,
                          const Topology& topology) {
    const unsigned groups = GroupsOf(set, GroupCount(topology));
    const size_t size = ProcessorRecordSize(groups);
    if (at == nullptr) {
        return size;
    }
    std::memset(at, 0, size);
    Put(at, 0, kind);
    Put(at, SizeAt, static_cast<DWORD>(size));
    // Windows marks a core that runs more than one hardware thread.
    Put(at, FlagsAt, static_cast<BYTE>(kind == RelationProcessorCore && CountCpus(set) > 1));
    Put(at, GroupCountAt, static_cast<WORD>(groups));
    size_t written = 0;
    for (unsigned g = 0; g < GroupCount(topology); ++g) {
        GROUP_AFFINITY affinity{};
        affinity.Mask = GroupMask(set, g);
        affinity.Group = static_cast<WORD>(g);
        if (affinity.Mask != 0) {
            Put(at, MasksAt + written++ * sizeof affinity, affinity);
        }
    }
    return size;
}

size_t PutGroupRecord(unsigned char* at, const Topology& topology) {
    const size_t size = GroupRecordSize(GroupCount(topology));
    if (at == nullptr) {
        return size;
    }
    std::memset(at, 0, size);
    Put(at, 0, LOGICAL_PROCESSOR_RELATIONSHIP{RelationGroup});
    Put(at, SizeAt, static_cast<DWORD>(size));
    Put(at, MaximumGroupsAt, static_cast<WORD>(GroupCount(topology)));
    Put(at, ActiveGroupsAt, static_cast<WORD>(GroupCount(topology)));
    CpuSet online{};
    for (const CpuSet& core : topology.cores) {
        AddCpus(&online, core);
    }
    for (unsigned g = 0; g < GroupCount(topology); ++g) {
        PROCESSOR_GROUP_INFO info{};
        // Every group is as wide as the mask but the last, which ends at
        // the highest possible CPU.
        const unsigned left = topology.highestPossible + 1 - GroupCpu(g, 0);
        info.MaximumProcessorCount =
            static_cast<BYTE>(left < AffinityMaskBits ? left : AffinityMaskBits);
        info.ActiveProcessorMask = GroupMask(online, g);
        info.ActiveProcessorCount = static_cast<BYTE>(std::popcount(info.ActiveProcessorMask));
        Put(at, GroupInfoAt + g * sizeof info, info);
    }
    return size;
}

// Writes the records asked for at block (when it is not null) and returns
// their length.
size_t PutRecords(unsigned char* block, LOGICAL_PROCESSOR_RELATIONSHIP asked,
                  const Topology& topology) {
    size_t length = 0;
    auto next = [&]() { return block != nullptr ? block + length : nullptr; };
    if (Wants(asked, RelationProcessorCore)) {
        for (const CpuSet& core : topology.cores) {
            length += PutProcessorRecord(next(), RelationProcessorCore, core, topology);
        }
    }
    if (Wants(asked, RelationProcessorPackage)) {
        for (const CpuSet& package : topology.packages) {
            length += PutProcessorRecord(next(), RelationProcessorPackage, package, topology);
        }
    }
    if (Wants(asked, RelationGroup)) {
        length += PutGroupRecord(next(), topology);
    }
    return length;
}

// What both queries do first: the topology under root, or FALSE's reason
// set where there is none to describe.
bool TopologyToDescribe(PDWORD returnedLength, Topology* topology) {
    if (returnedLength == nullptr) {
        SetLastError(EINVAL);
        return false;
    }
    if (!ReadSysfsTopology(topology)) {
        SetLastError(static_cast<DWORD>(errno));
        return false;
    }
    return true;
}

// Whether the caller's buffer takes needed bytes; where it does not, the
// caller is told the length needed, with ERROR_INSUFFICIENT_BUFFER. Where
// there is nothing to write, no buffer is needed.
bool HasRoom(const void* buffer, PDWORD returnedLength, DWORD needed) {
    if (*returnedLength < needed || (buffer == nullptr && needed > 0)) {
        *returnedLength = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

} // namespace

} // namespace linux_layer

using namespace linux_layer;

// Group 0 alone, as Windows describes the group of the thread that asks.
BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer,
                                    PDWORD returnedLength) {
    Topology topology;
    if (!TopologyToDescribe(returnedLength, &topology)) {
        return FALSE;
    }
    // Group 0: the CPUs a mask can name. A core or package without any is
    // left out.
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
    for (const std::vector<CpuSet>* sets : {&topology.cores, &topology.packages}) {
        for (const CpuSet& set : *sets) {
            const KAFFINITY mask = GroupMask(set, 0);
            if (mask == 0) {
                continue;
            }
            SYSTEM_LOGICAL_PROCESSOR_INFORMATION record;
            std::memset(&record, 0, sizeof record);
            record.ProcessorMask = mask;
            if (sets == &topology.cores) {
                record.Relationship = RelationProcessorCore;
                // Windows marks a core that runs more than one hardware thread.
                record.ProcessorCore.Flags = std::popcount(mask) > 1 ? 1 : 0;
            } else {
                record.Relationship = RelationProcessorPackage;
            }
            records.push_back(record);
        }
    }
    const DWORD needed = static_cast<DWORD>(records.size() * sizeof records[0]);
    if (!HasRoom(buffer, returnedLength, needed)) {
        return FALSE;
    }
    std::memcpy(buffer, records.data(), needed);
    *returnedLength = needed;
    return TRUE;
}

// The core, package and group records of every CPU (RelationAll gives all
// three kinds; the kinds Linux has no record of here, caches and NUMA
// nodes, give none). The groups are runs of the mask's width up to the
// highest possible CPU (cpu_set.h), so that 'CPU k' is the kernel's CPU k
// in every build.
BOOL GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer,
                                      PDWORD returnedLength) {
    Topology topology;
    if (!TopologyToDescribe(returnedLength, &topology)) {
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(PutRecords(nullptr, relationship, topology));
    if (!HasRoom(buffer, returnedLength, needed)) {
        return FALSE;
    }
    PutRecords(reinterpret_cast<unsigned char*>(buffer), relationship, topology);
    *returnedLength = needed;
    return TRUE;
}
