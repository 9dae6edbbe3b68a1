// Prints the version resource of a Windows program as Explorer's Properties
// read it, through GetFileVersionInfo: the fixed part's file and product
// versions, then each string of the language and code page blocks that the
// resource's translation table names, one "name=value" a line.
//
//   version_info PROGRAM.exe
//
// Exits 1, saying why on stderr, when the file has no version resource.

#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

constexpr const char* StringNames[] = {"CompanyName",  "FileDescription", "FileVersion",
                                       "InternalName", "LegalCopyright",  "OriginalFilename",
                                       "ProductName",  "ProductVersion"};

void PrintVersion(const char* name, DWORD high, DWORD low) {
    std::printf("%s=%lu.%lu.%lu.%lu\n", name, static_cast<unsigned long>(HIWORD(high)),
                static_cast<unsigned long>(LOWORD(high)), static_cast<unsigned long>(HIWORD(low)),
                static_cast<unsigned long>(LOWORD(low)));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_info PROGRAM.exe\n");
        return 2;
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
    if (size == 0) {
        std::fprintf(stderr, "version_info: %s has no version resource (error %lu)\n", argv[1],
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(argv[1], 0, size, block.data())) {
        std::fprintf(stderr, "version_info: cannot read the version of %s (error %lu)\n", argv[1],
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }

    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        std::fprintf(stderr, "version_info: %s has no fixed version part\n", argv[1]);
        return 1;
    }
    const VS_FIXEDFILEINFO* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    if (fixed->dwSignature != 0xFEEF04BD) {
        std::fprintf(stderr, "version_info: %s: the fixed part's signature is wrong\n", argv[1]);
        return 1;
    }
    PrintVersion("fixed FileVersion", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    PrintVersion("fixed ProductVersion", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    std::printf("fixed FileType=%lu\n", static_cast<unsigned long>(fixed->dwFileType));

    // The translation table: pairs of a language and a code page, each
    // naming a block of strings "\StringFileInfo\llllcccc\".
    struct Translation {
        WORD language;
        WORD codePage;
    };
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) ||
        length < sizeof(Translation)) {
        std::fprintf(stderr, "version_info: %s has no translation table\n", argv[1]);
        return 1;
    }
    const Translation* translations = static_cast<const Translation*>(value);
    for (UINT i = 0; i < length / sizeof(Translation); ++i) {
        std::printf("Translation=%04x%04x\n", translations[i].language, translations[i].codePage);
        for (const char* name : StringNames) {
            char path[128];
            std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s",
                          translations[i].language, translations[i].codePage, name);
            char* text = nullptr;
            UINT textLength = 0;
            if (VerQueryValueA(block.data(), path, reinterpret_cast<void**>(&text), &textLength) &&
                textLength > 0) {
                std::printf("%s=%s\n", name, text);
            }
        }
    }
    return 0;
}
