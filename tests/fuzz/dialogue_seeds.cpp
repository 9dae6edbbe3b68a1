// Writes the dialogue's cases as the fuzzer's seeds, one file each in the
// directory given, so that the fuzzer starts from every answer the other
// suites try. Inputs past 4 KiB are left out: the fuzzer sizes its inputs
// by its seeds, and megabyte inputs would slow every run it makes.
//
//   dialogue_seeds DIR

#include <cstdio>
#include <string>

#include "dialogue_cases.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dialogue_seeds DIR\n");
        return 2;
    }
    for (const DialogueCase& c : DialogueCases()) {
        if (c.input.size() > 4096) {
            continue;
        }
        const std::string path = std::string(argv[1]) + "/" + c.name;
        FILE* seed = std::fopen(path.c_str(), "wb");
        if (seed == nullptr ||
            std::fwrite(c.input.data(), 1, c.input.size(), seed) != c.input.size() ||
            std::fclose(seed) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
