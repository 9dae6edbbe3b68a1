// The program file itself: a console PE image for this build's machine,
// with no DLL beside it but the system's own.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_runner.h"

namespace {

uint32_t Little(const std::vector<char>& image, size_t at, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes && at + i < image.size(); ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(image[at + i])) << (8 * i);
    }
    return value;
}

// The file offset of a relative virtual address, through the section table.
size_t FileOffset(const std::vector<char>& image, size_t pe, uint32_t rva) {
    const size_t sections = Little(image, pe + 6, 2);
    const size_t table = pe + 24 + Little(image, pe + 20, 2);
    for (size_t i = 0; i < sections; ++i) {
        const size_t section = table + 40 * i;
        const uint32_t start = Little(image, section + 12, 4);
        const uint32_t size =
            std::max(Little(image, section + 8, 4), Little(image, section + 16, 4));
        if (rva >= start && rva < start + size) {
            return Little(image, section + 20, 4) + (rva - start);
        }
    }
    return image.size();
}

// The names of the DLLs in the import directory.
std::vector<std::string> ImportedDlls(const std::vector<char>& image, size_t pe,
                                      bool thirtyTwoBit) {
    const size_t directories = pe + 24 + (thirtyTwoBit ? 96 : 112);
    size_t descriptor = FileOffset(image, pe, Little(image, directories + 8, 4));
    std::vector<std::string> names;
    // Descriptors of 20 bytes, ended by one of zeros; the name's address is
    // at byte 12.
    for (; descriptor + 20 <= image.size(); descriptor += 20) {
        const uint32_t nameRva = Little(image, descriptor + 12, 4);
        if (nameRva == 0) {
            break;
        }
        const size_t name = FileOffset(image, pe, nameRva);
        if (name >= image.size()) {
            break;
        }
        names.emplace_back(image.data() + name, strnlen(image.data() + name, image.size() - name));
    }
    return names;
}

TEST(Executable, IsAConsoleImageForThisBuildsMachine) {
    std::ifstream file(ProgramCommand()[0], std::ios::binary);
    ASSERT_TRUE(file) << "cannot open the program";
    std::vector<char> image((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 0x200u);
    ASSERT_EQ(std::string(image.data(), 2), "MZ");
    const size_t pe = Little(image, 0x3C, 4);
    ASSERT_EQ(std::string(image.data() + pe, 4), std::string("PE\0\0", 4));
    // IMAGE_FILE_MACHINE_I386 in a 32-bit build, AMD64 in a 64-bit one;
    // the optional header's magic says PE32 or PE32+ to match.
    const bool thirtyTwoBit = sizeof(void*) == 4;
    EXPECT_EQ(Little(image, pe + 4, 2), thirtyTwoBit ? 0x14Cu : 0x8664u);
    const size_t optional = pe + 24;
    EXPECT_EQ(Little(image, optional, 2), thirtyTwoBit ? 0x10Bu : 0x20Bu);
    // The subsystem field sits at the same offset in both kinds of header.
    EXPECT_EQ(Little(image, optional + 68, 2), 3u) << "not IMAGE_SUBSYSTEM_WINDOWS_CUI";

    // The C, C++ and threads runtimes are linked in: the program imports
    // from the system's own DLLs alone.
    std::vector<std::string> imports = ImportedDlls(image, pe, thirtyTwoBit);
    EXPECT_FALSE(imports.empty());
    for (const std::string& dll : imports) {
        std::string lower = dll;
        for (char& c : lower) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        EXPECT_TRUE(lower == "kernel32.dll" || lower == "msvcrt.dll") << "imports " << dll;
    }
}

} // namespace
