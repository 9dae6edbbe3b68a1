// Writes machines' processor records as the records fuzzer's seeds, one
// file each in the directory given, in its input's form: a byte for the
// group block's length in units of 8, the group block, the core block.
//
//   processor_records_seeds DIR

#include <cstdio>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace {

std::vector<unsigned char> Seed(const std::vector<unsigned char>& groups,
                                const std::vector<unsigned char>& cores) {
    std::vector<unsigned char> seed = {static_cast<unsigned char>((groups.size() + 7) / 8)};
    seed.insert(seed.end(), groups.begin(), groups.end());
    seed.resize(1 + seed[0] * size_t{8}, 0);
    seed.insert(seed.end(), cores.begin(), cores.end());
    return seed;
}

// Every processor of the groups a core of its own, but those of the groups'
// bits in offline (by group, a mask each), which are not there.
std::vector<unsigned char> Cores(const std::vector<unsigned>& widths,
                                 const std::vector<KAFFINITY>& offline) {
    std::vector<std::vector<unsigned char>> records;
    for (size_t group = 0; group < widths.size(); ++group) {
        for (unsigned bit = 0; bit < widths[group] && bit < AffinityMaskBits; ++bit) {
            const KAFFINITY mask = KAFFINITY{1} << bit;
            if (group >= offline.size() || (offline[group] & mask) == 0) {
                records.push_back(FakeCoreRecord({FakeGroupMask(static_cast<WORD>(group), mask)}));
            }
        }
    }
    return Joined(records);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: processor_records_seeds DIR\n");
        return 2;
    }
    const struct {
        const char* name;
        std::vector<unsigned> widths;
        std::vector<KAFFINITY> offline;
    } machines[] = {{"OneGroup", {4}, {}},
                    {"TwoOf48", {48, 48}, {}},
                    {"Unequal", {8, 8, 4}, {}},
                    {"Holes", {8, 8, 4}, {0x82, 0x01, 0x0F}}};
    for (const auto& machine : machines) {
        const std::vector<unsigned char> seed =
            Seed(FakeGroupRecord(machine.widths), Cores(machine.widths, machine.offline));
        const std::string path = std::string(argv[1]) + "/" + machine.name;
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(seed.data(), 1, seed.size(), file) != seed.size() ||
            std::fclose(file) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
