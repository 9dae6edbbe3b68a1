#include "processor_records.h"

#include <cstddef>
#include <cstring>

namespace {

// Windows' documented layouts, which windows.h and the layer's own
// declarations must both follow: the walks below read the records by these
// offsets.
constexpr bool ThirtyTwoBit = sizeof(void*) == 4;
static_assert(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) == (ThirtyTwoBit ? 24 : 32));
static_assert(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION, Relationship) == sizeof(ULONG_PTR));
static_assert(sizeof(GROUP_AFFINITY) == (ThirtyTwoBit ? 12 : 16));
static_assert(offsetof(GROUP_AFFINITY, Group) == sizeof(KAFFINITY));
static_assert(offsetof(GROUP_AFFINITY, Reserved) == sizeof(KAFFINITY) + 2);
static_assert(offsetof(PROCESSOR_RELATIONSHIP, GroupCount) == 22);
static_assert(offsetof(PROCESSOR_RELATIONSHIP, GroupMask) == 24);
static_assert(sizeof(PROCESSOR_GROUP_INFO) == (ThirtyTwoBit ? 44 : 48));
static_assert(offsetof(PROCESSOR_GROUP_INFO, ActiveProcessorMask) == 40);
static_assert(offsetof(GROUP_RELATIONSHIP, ActiveGroupCount) == 2);
static_assert(offsetof(GROUP_RELATIONSHIP, GroupInfo) == 24);
static_assert(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Size) == 4);
static_assert(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) == 8);
static_assert(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Group) == 8);

constexpr size_t HeaderSize = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
constexpr size_t GroupCountAt = HeaderSize + offsetof(PROCESSOR_RELATIONSHIP, GroupCount);
constexpr size_t GroupMasksAt = HeaderSize + offsetof(PROCESSOR_RELATIONSHIP, GroupMask);
constexpr size_t ActiveGroupCountAt = HeaderSize + offsetof(GROUP_RELATIONSHIP, ActiveGroupCount);
constexpr size_t GroupInfoAt = HeaderSize + offsetof(GROUP_RELATIONSHIP, GroupInfo);

// Fields are copied out rather than read in place: a record's size need not
// keep the next one aligned, and the bytes may be anything.
template <typename Field>
Field Read(const unsigned char* at) {
    Field field;
    std::memcpy(&field, at, sizeof field);
    return field;
}

// One variable-size record: its kind, where it starts, and its size. The
// kind is read as the 32-bit number it is: a value no kind has must not
// land in the enumeration.
struct Record {
    DWORD kind;
    const unsigned char* start;
    size_t size;
};

// The record at offset, while a whole one lies within length. A size below
// the header (0 included) would never move the walk on, so it ends the walk
// as the end of the block does.
bool RecordAt(const unsigned char* block, DWORD length, size_t offset, Record* record) {
    if (block == nullptr || offset > length || length - offset < HeaderSize) {
        return false;
    }
    const DWORD size =
        Read<DWORD>(block + offset + offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Size));
    if (size < HeaderSize || size > length - offset) {
        return false;
    }
    *record = Record{Read<DWORD>(block + offset), block + offset, size};
    return true;
}

KAFFINITY LowBits(uint32_t width) {
    return width >= AffinityMaskBits ? ~KAFFINITY{0} : (KAFFINITY{1} << width) - 1;
}

// Lays out the groups of a group record; false where its groups run past
// its size, or where it has none.
bool LayOutGroups(const Record& record, ProcessorLayout* layout) {
    if (record.size < GroupInfoAt) {
        return false;
    }
    const WORD groups = Read<WORD>(record.start + ActiveGroupCountAt);
    if (groups == 0 || (record.size - GroupInfoAt) / sizeof(PROCESSOR_GROUP_INFO) < groups) {
        return false;
    }
    layout->groupCount = groups < MaxProcessorGroups ? groups : MaxProcessorGroups;
    for (uint32_t g = 0; g < layout->groupCount; ++g) {
        const unsigned char* info = record.start + GroupInfoAt + g * sizeof(PROCESSOR_GROUP_INFO);
        const uint32_t width =
            Read<BYTE>(info + offsetof(PROCESSOR_GROUP_INFO, MaximumProcessorCount));
        layout->groupWidths[g] =
            static_cast<uint8_t>(width < AffinityMaskBits ? width : AffinityMaskBits);
    }
    return true;
}

} // namespace

uint32_t CountMaskBits(ULONG_PTR mask) {
    uint32_t count = 0;
    for (; mask != 0; mask >>= 1) {
        count += static_cast<uint32_t>(mask & 1);
    }
    return count;
}

ProcessorLayout LayOutFixedSizeRecords(const unsigned char* block, DWORD length) {
    constexpr DWORD RecordSize = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    KAFFINITY processors = 0;
    uint32_t count = 0;
    for (DWORD end = RecordSize; block != nullptr && end <= length && end >= RecordSize;
         end += RecordSize) {
        const unsigned char* record = block + end - RecordSize;
        const DWORD kind =
            Read<DWORD>(record + offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION, Relationship));
        if (kind == static_cast<DWORD>(RelationProcessorCore)) {
            const ULONG_PTR mask = Read<ULONG_PTR>(record);
            processors |= mask;
            count += CountMaskBits(mask);
        }
    }
    ProcessorLayout layout = OneGroupLayout(processors);
    layout.count = count;
    return layout;
}

bool LayOutVariableSizeRecords(const unsigned char* groupBlock, DWORD groupLength,
                               const unsigned char* coreBlock, DWORD coreLength,
                               ProcessorLayout* layout) {
    *layout = ProcessorLayout{};
    Record record{};
    bool laidOut = false;
    for (size_t at = 0; RecordAt(groupBlock, groupLength, at, &record); at += record.size) {
        if (record.kind == static_cast<DWORD>(RelationGroup)) {
            laidOut = LayOutGroups(record, layout);
            break;
        }
    }
    if (!laidOut) {
        *layout = ProcessorLayout{};
        return false;
    }
    // The processors of each group, as a mask within its width.
    for (size_t at = 0; RecordAt(coreBlock, coreLength, at, &record); at += record.size) {
        if (record.kind != static_cast<DWORD>(RelationProcessorCore)) {
            continue;
        }
        if (record.size < GroupMasksAt) {
            break;
        }
        const WORD masks = Read<WORD>(record.start + GroupCountAt);
        if ((record.size - GroupMasksAt) / sizeof(GROUP_AFFINITY) < masks) {
            break;
        }
        for (WORD m = 0; m < masks; ++m) {
            const unsigned char* mask = record.start + GroupMasksAt + m * sizeof(GROUP_AFFINITY);
            const WORD group = Read<WORD>(mask + offsetof(GROUP_AFFINITY, Group));
            if (group < layout->groupCount) {
                layout->processors[group] |=
                    Read<KAFFINITY>(mask) & LowBits(layout->groupWidths[group]);
            }
        }
    }
    for (uint32_t g = 0; g < layout->groupCount; ++g) {
        layout->count += CountMaskBits(layout->processors[g]);
    }
    return true;
}
