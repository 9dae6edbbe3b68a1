// The walks of the processor records on arbitrary bytes, as a platform
// that writes nonsense would hand them over. The input is a group block
// and a core block: its first byte says how many of the bytes after it
// the group block takes (in units of 8), the core block is the rest. Each
// block is copied to a heap block of exactly its length, so that any read
// past it is AddressSanitizer's to see; a record's fields are misaligned
// wherever its sizes say, which UndefinedBehaviorSanitizer would see if the
// walk read them in place. What is laid out is checked against what the
// bytes allow.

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
    uint32_t widest = 0;
    for (uint32_t g = 0; g < layout.groupCount; ++g) {
        Check(layout.groupWidths[g] <= AffinityMaskBits, "a group wider than the mask");
        widest += layout.groupWidths[g];
    }
    Check(layout.groupCount <= MaxProcessorGroups, "more groups than the layout holds");
    Check(laidOut == (layout.groupCount > 0), "groups laid out only on success");
    Check(layout.count <= widest, "more processors than the groups hold");
    // No record can name more processors than its bytes hold bits.
    Check(layout.count <= static_cast<uint64_t>(coreLength) * 8, "more processors than bits");

    const uint32_t fixed = CountFixedSizeCoreRecords(cores, coreLength);
    Check(fixed <= static_cast<uint64_t>(coreLength) * 8, "fixed-size: more processors than bits");
    std::free(groups);
    std::free(cores);
    return 0;
}
