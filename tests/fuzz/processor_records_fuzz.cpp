// The walks of the processor records on arbitrary bytes, as a platform
// that writes nonsense would hand them over. The input is a group block
// and a core block: its first byte says how many of the bytes after it
// the group block takes (in units of 8), the core block is the rest. Each
// block is copied to a heap block of exactly its length, so that any read
// past it is AddressSanitizer's to see; a record's fields are misaligned
// wherever its sizes say, which UndefinedBehaviorSanitizer would see if the
// walk read them in place. What is laid out is checked against what the
// bytes allow, and where placement finds each processor in it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "processor_records.h"

namespace {

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "processor records check failed: %s\n", what);
        std::abort();
    }
}

unsigned char* Copy(const uint8_t* data, size_t size) {
    unsigned char* block = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    Check(block != nullptr, "malloc");
    std::memcpy(block, data, size);
    return block;
}

// The processors a layout holds, in the order placement takes them, each
// by its number over the machine; worked out here from the layout's groups
// and masks, apart from LocateProcessor, which is held against it.
struct Processor {
    uint32_t group;
    uint32_t bit;
    uint32_t number;
};

std::vector<Processor> ProcessorsOf(const ProcessorLayout& layout) {
    std::vector<Processor> processors;
    uint32_t first = 0;
    for (uint32_t g = 0; g < layout.groupCount; ++g) {
        for (uint32_t bit = 0; bit < AffinityMaskBits; ++bit) {
            if ((layout.processors[g] >> bit & 1) != 0) {
                processors.push_back(Processor{g, bit, first + bit});
            }
        }
        first += layout.groupWidths[g];
    }
    return processors;
}

// What any layout must hold, whatever the bytes were: groups within the
// mask's width and the layout's room, each group's processors within its
// width and none outside the groups, a count that is the processors there
// (or, where the records' processors are summed, no fewer), and every index
// below the processors there placed on the processor that many along,
// numbered past the widths of the groups before it; none at their number.
void CheckLayout(const ProcessorLayout& layout, bool summed) {
    Check(layout.groupCount <= MaxProcessorGroups, "more groups than the layout holds");
    for (uint32_t g = 0; g < MaxProcessorGroups; ++g) {
        const uint32_t width = g < layout.groupCount ? layout.groupWidths[g] : 0;
        Check(width <= AffinityMaskBits, "a group wider than the mask");
        const KAFFINITY outside =
            width >= AffinityMaskBits ? KAFFINITY{0} : ~((KAFFINITY{1} << width) - 1);
        Check((layout.processors[g] & outside) == 0, "a processor outside its group's width");
    }
    const std::vector<Processor> processors = ProcessorsOf(layout);
    Check(summed ? layout.count >= processors.size() : layout.count == processors.size(),
          "a count other than the processors there");
    const uint32_t there = static_cast<uint32_t>(processors.size());
    // Every index on a small layout; on a large one an even spread of them
    // and the last, so that an input stays fast.
    std::vector<uint32_t> indices;
    for (uint32_t k = 0; k < there; k += 1 + there / 128) {
        indices.push_back(k);
    }
    if (there > 0) {
        indices.push_back(there - 1);
    }
    for (uint32_t k : indices) {
        ProcessorPlace place{};
        Check(LocateProcessor(layout, k, &place), "an index below the count not placed");
        const Processor& wanted = processors[k];
        Check(place.group == wanted.group && place.bit == wanted.bit &&
                  place.number == wanted.number,
              "an index placed other than on the processor that many along");
    }
    ProcessorPlace none{7, 7, 7};
    Check(!LocateProcessor(layout, there, &none) && none.group == 7 && none.bit == 7 &&
              none.number == 7,
          "an index past the processors there placed, or the place written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t groupSize = static_cast<size_t>(data[0]) * 8;
    ++data;
    --size;
    groupSize = groupSize < size ? groupSize : size;
    unsigned char* groups = Copy(data, groupSize);
    unsigned char* cores = Copy(data + groupSize, size - groupSize);
    const DWORD groupLength = static_cast<DWORD>(groupSize);
    const DWORD coreLength = static_cast<DWORD>(size - groupSize);

    ProcessorLayout layout{};
    const bool laidOut = LayOutVariableSizeRecords(groups, groupLength, cores, coreLength, &layout);
    Check(laidOut == (layout.groupCount > 0), "groups laid out only on success");
    CheckLayout(layout, false);
    // No record can name more processors than its bytes hold bits.
    Check(layout.count <= static_cast<uint64_t>(coreLength) * 8, "more processors than bits");

    const ProcessorLayout fixed = LayOutFixedSizeRecords(cores, coreLength);
    Check(fixed.groupCount == 1 && fixed.groupWidths[0] == AffinityMaskBits,
          "fixed-size: other than one group as wide as the mask");
    CheckLayout(fixed, true);
    Check(fixed.count <= static_cast<uint64_t>(coreLength) * 8,
          "fixed-size: more processors than bits");
    std::free(groups);
    std::free(cores);
    return 0;
}
