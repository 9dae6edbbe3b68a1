// Processor records from the kernel's CPU topology.
//
// Windows describes every processor of the machine in its records,
// whatever the calling process's affinity, so this reads sysfs rather than
// asking the scheduler (sched_getaffinity, and glibc's sysconf count built
// on it, see only the process's own CPUs). Only online CPUs count, and the
// list of them is read from the "online" file where the kernel has one: a
// cpuN directory stays after its CPU has been taken offline.

// In a 32-bit build readdir with 32-bit offsets fails with EOVERFLOW where a
// directory's position cookies need 64 bits: ext4's hashed directories seen
// by a 32-bit program under qemu-user on a 64-bit kernel.
#define _FILE_OFFSET_BITS 64

#include "sysfs_topology.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "kernel_file.h"
#include "platform.h"

namespace {

constexpr unsigned WordBits = sizeof(DWORD_PTR) * CHAR_BIT;

DWORD_PTR Bit(unsigned cpu) {
    return DWORD_PTR{1} << cpu;
}

// A file of a CPU's directory, read whole; null where it cannot be.
char* ReadCpuFile(const char* root, unsigned cpu, const char* name) {
    char path[PATH_MAX];
    int length = std::snprintf(path, sizeof path, "%s/cpu%u/%s", root, cpu, name);
    return length > 0 && static_cast<size_t>(length) < sizeof path ? ReadKernelFile(path) : nullptr;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Parses an unsigned decimal number, saturating far above any CPU number.
const char* ParseNumber(const char* text, unsigned long* value) {
    if (*text < '0' || *text > '9') {
        return nullptr;
    }
    unsigned long number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (number < 1000000000UL) {
            number = number * 10 + static_cast<unsigned long>(*text - '0');
        }
    }
    *value = number;
    return text;
}

} // namespace

bool ParseCpuList(const char* text, DWORD_PTR* cpus) {
    DWORD_PTR mask = 0;
    const char* at = text;
    while (*at != '\0' && *at != '\n') {
        unsigned long first = 0;
        unsigned long last = 0;
        at = ParseNumber(at, &first);
        if (at == nullptr) {
            return false;
        }
        last = first;
        if (*at == '-') {
            at = ParseNumber(at + 1, &last);
            if (at == nullptr || last < first) {
                return false;
            }
        }
        for (unsigned long cpu = first; cpu <= last && cpu < WordBits; ++cpu) {
            mask |= Bit(static_cast<unsigned>(cpu));
        }
        if (*at == ',') {
            ++at;
            if (*at == '\0' || *at == '\n') {
                return false;
            }
        } else if (*at != '\0' && *at != '\n') {
            return false;
        }
    }
    *cpus = mask;
    return true;
}

bool ParseCpuMask(const char* text, DWORD_PTR* cpus) {
    DWORD_PTR mask = 0;
    const char* at = text;
    for (;;) {
        DWORD word = 0;
        const char* start = at;
        for (int digit = HexDigit(*at); digit >= 0; digit = HexDigit(*++at)) {
            if (at - start == 8) {
                return false;
            }
            word = word << 4 | static_cast<DWORD>(digit);
        }
        if (at == start) {
            return false;
        }
        // Each word moves the ones before it 32 CPUs up, and those moved
        // past the machine word are left out. Two shifts of 16: one of 32
        // is undefined on a 32-bit word.
        mask = ((mask << 16) << 16) | word;
        if (*at != ',') {
            break;
        }
        ++at;
    }
    if (*at != '\0' && *at != '\n') {
        return false;
    }
    *cpus = mask;
    return true;
}

namespace {

// Whether a CPU's own "online" file says it is offline. A CPU that cannot
// be taken offline (often cpu0, and every CPU of a kernel built without CPU
// hotplug) has no such file and is online.
bool SaysOffline(const char* root, unsigned cpu) {
    char* text = ReadCpuFile(root, cpu, "online");
    bool offline = text != nullptr && text[0] == '0' && (text[1] == '\0' || text[1] == '\n');
    std::free(text);
    return offline;
}

// The online CPUs as the cpuN directories of root show them, for older 2.6
// kernels, which have no "online" list, and trees gathered without it.
// False, with errno set, when root cannot be read or holds no cpuN
// directory.
bool ScanCpuDirectories(const char* root, DWORD_PTR* online) {
    DIR* dir = opendir(root);
    if (dir == nullptr) {
        return false;
    }
    DWORD_PTR cpus = 0;
    bool found = false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const char* name = entry->d_name;
        unsigned long cpu = 0;
        // cpu0, cpu1, ... but not cpufreq or cpuidle.
        const char* end = std::strncmp(name, "cpu", 3) == 0 ? ParseNumber(name + 3, &cpu) : nullptr;
        if (end == nullptr || *end != '\0') {
            continue;
        }
        found = true;
        if (cpu < WordBits && !SaysOffline(root, static_cast<unsigned>(cpu))) {
            cpus |= Bit(static_cast<unsigned>(cpu));
        }
    }
    int error = errno;
    closedir(dir);
    if (error != 0 || !found) {
        errno = error != 0 ? error : ENOENT;
        return false;
    }
    *online = cpus;
    return true;
}

// The cores and packages of the online CPUs, each in the order of its
// lowest CPU.
struct Topology {
    DWORD_PTR cores[WordBits];
    unsigned coreCount;
    DWORD_PTR packages[WordBits];
    unsigned packageCount;
};

// A file naming a group of CPUs, and how it writes them.
struct GroupFile {
    const char* name;
    bool (*parse)(const char* text, DWORD_PTR* cpus);
};

// The files that name the CPUs of a CPU's core, and of its package, best
// first. Linux 5.3 named the groups core_cpus and package_cpus and kept the
// older thread_siblings and core_siblings beside them, so the newer name is
// read where there is one. The lists came after the hex masks: older 2.6
// kernels write masks only.
const GroupFile CoreFiles[] = {
    {"topology/core_cpus_list", ParseCpuList},
    {"topology/thread_siblings_list", ParseCpuList},
    {"topology/core_cpus", ParseCpuMask},
    {"topology/thread_siblings", ParseCpuMask},
};
const GroupFile PackageFiles[] = {
    {"topology/package_cpus_list", ParseCpuList},
    {"topology/core_siblings_list", ParseCpuList},
    {"topology/package_cpus", ParseCpuMask},
    {"topology/core_siblings", ParseCpuMask},
};

// The group from the first of files that reads and parses and names the CPU
// itself, as every group the kernel writes does; any other file counts as
// missing.
bool ReadGroup(const char* root, unsigned cpu, const GroupFile (&files)[4], DWORD_PTR* cpus) {
    for (const GroupFile& file : files) {
        char* text = ReadCpuFile(root, cpu, file.name);
        bool ok = text != nullptr && file.parse(text, cpus) && (*cpus & Bit(cpu)) != 0;
        std::free(text);
        if (ok) {
            return true;
        }
    }
    return false;
}

// Reads a topology id. False where the file is missing or not a number, and
// for the -1 the kernel writes where the platform does not know the id.
bool ReadId(const char* root, unsigned cpu, const char* name, unsigned long* id) {
    char* text = ReadCpuFile(root, cpu, name);
    const char* end = text != nullptr ? ParseNumber(text, id) : nullptr;
    bool ok = end != nullptr && (*end == '\0' || *end == '\n');
    std::free(text);
    return ok;
}

// The package and core ids of the online CPUs, read at the first CPU that
// has no group file to go by.
struct CpuIds {
    bool read;
    bool hasPackage[WordBits];
    bool hasCore[WordBits];
    unsigned long package[WordBits];
    unsigned long core[WordBits];
};

// The online CPUs with the same physical_package_id as cpu, and for a core
// the same core_id too: core ids repeat from one package to the next. False
// where cpu lacks the ids.
bool GroupByIds(const char* root, DWORD_PTR online, unsigned cpu, bool core, CpuIds* ids,
                DWORD_PTR* group) {
    if (!ids->read) {
        for (unsigned c = 0; c < WordBits; ++c) {
            bool on = (online & Bit(c)) != 0;
            ids->hasPackage[c] =
                on && ReadId(root, c, "topology/physical_package_id", &ids->package[c]);
            ids->hasCore[c] = on && ReadId(root, c, "topology/core_id", &ids->core[c]);
        }
        ids->read = true;
    }
    if (!ids->hasPackage[cpu] || (core && !ids->hasCore[cpu])) {
        return false;
    }
    DWORD_PTR cpus = 0;
    for (unsigned c = 0; c < WordBits; ++c) {
        if (ids->hasPackage[c] && ids->package[c] == ids->package[cpu] &&
            (!core || (ids->hasCore[c] && ids->core[c] == ids->core[cpu]))) {
            cpus |= Bit(c);
        }
    }
    *group = cpus;
    return true;
}

void ReadTopology(const char* root, DWORD_PTR online, Topology* topology) {
    topology->coreCount = 0;
    topology->packageCount = 0;
    // CPUs whose package cannot be read share one package record.
    unsigned unknownPackage = WordBits;
    DWORD_PTR placed = 0;
    CpuIds ids;
    ids.read = false;
    for (unsigned cpu = 0; cpu < WordBits; ++cpu) {
        if ((online & Bit(cpu)) == 0 || (placed & Bit(cpu)) != 0) {
            continue;
        }
        // A CPU whose topology cannot be read is still a processor: it
        // counts as a core of its own.
        DWORD_PTR siblings = 0;
        if (!ReadGroup(root, cpu, CoreFiles, &siblings) &&
            !GroupByIds(root, online, cpu, true, &ids, &siblings)) {
            siblings = 0;
        }
        siblings = (siblings & online & ~placed) | Bit(cpu);
        placed |= siblings;
        topology->cores[topology->coreCount++] = siblings;

        // A package's CPUs are read once, at its lowest CPU: on a large
        // machine each file read costs more than everything else here.
        unsigned p = 0;
        while (p < topology->packageCount && (topology->packages[p] & Bit(cpu)) == 0) {
            ++p;
        }
        if (p == topology->packageCount) {
            DWORD_PTR package = 0;
            if (ReadGroup(root, cpu, PackageFiles, &package) ||
                GroupByIds(root, online, cpu, false, &ids, &package)) {
                topology->packages[topology->packageCount++] = package & online;
            } else {
                if (unknownPackage == WordBits) {
                    unknownPackage = topology->packageCount++;
                    topology->packages[unknownPackage] = 0;
                }
                p = unknownPackage;
            }
        }
        topology->packages[p] |= siblings;
    }
}

// The probe calls the query twice, first for the length and then for the
// records; the topology read for the first call serves the second, and any
// later one, for as long as the same CPUs are online. The key is the mask
// rather than the text of the list: only CPUs the word can name are read,
// so texts that differ beyond it describe the same topology.
pthread_mutex_t CacheLock = PTHREAD_MUTEX_INITIALIZER;
bool CacheValid = false;
char CachedRoot[PATH_MAX];
DWORD_PTR CachedOnline;
Topology CachedTopology;

void LookUpTopology(const char* root, DWORD_PTR online, Topology* topology) {
    pthread_mutex_lock(&CacheLock);
    if (CacheValid && CachedOnline == online && std::strcmp(CachedRoot, root) == 0) {
        *topology = CachedTopology;
    } else {
        ReadTopology(root, online, topology);
        CacheValid = std::strlen(root) < sizeof CachedRoot;
        if (CacheValid) {
            std::strcpy(CachedRoot, root);
            CachedOnline = online;
            CachedTopology = *topology;
        }
    }
    pthread_mutex_unlock(&CacheLock);
}

} // namespace

BOOL SysfsLogicalProcessorInformation(const char* cpuRoot,
                                      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer,
                                      PDWORD returnedLength) {
    if (cpuRoot == nullptr || returnedLength == nullptr) {
        SetLastError(EINVAL);
        return FALSE;
    }
    char path[PATH_MAX];
    int length = std::snprintf(path, sizeof path, "%s/online", cpuRoot);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        SetLastError(ENAMETOOLONG);
        return FALSE;
    }
    DWORD_PTR online = 0;
    char* text = ReadKernelFile(path);
    if (text != nullptr) {
        bool parsed = ParseCpuList(text, &online);
        std::free(text);
        if (!parsed) {
            SetLastError(EINVAL);
            return FALSE;
        }
    } else if (errno != ENOENT || !ScanCpuDirectories(cpuRoot, &online)) {
        // Only a missing list is made up for; any other failure to read it
        // is the kernel's answer.
        SetLastError(static_cast<DWORD>(errno));
        return FALSE;
    }
    Topology topology;
    LookUpTopology(cpuRoot, online, &topology);

    DWORD needed = static_cast<DWORD>((topology.coreCount + topology.packageCount) *
                                      sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (buffer == nullptr || *returnedLength < needed) {
        *returnedLength = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION* record = buffer;
    for (unsigned c = 0; c < topology.coreCount; ++c, ++record) {
        std::memset(record, 0, sizeof *record);
        record->ProcessorMask = topology.cores[c];
        record->Relationship = RelationProcessorCore;
        // Windows marks a core that runs more than one hardware thread.
        record->ProcessorCore.Flags = std::popcount(topology.cores[c]) > 1 ? 1 : 0;
    }
    for (unsigned p = 0; p < topology.packageCount; ++p, ++record) {
        std::memset(record, 0, sizeof *record);
        record->ProcessorMask = topology.packages[p];
        record->Relationship = RelationProcessorPackage;
    }
    *returnedLength = needed;
    return TRUE;
}
