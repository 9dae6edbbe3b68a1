// The CPU topology from sysfs.
//
// Windows describes every processor of the machine in its records,
// whatever the calling process's affinity, so this reads sysfs rather than
// asking the scheduler (sched_getaffinity, and glibc's sysconf count built
// on it, see only the process's own CPUs). Only online CPUs count, and the
// list of them is read from the "online" file where the kernel has one: a
// cpuN directory stays after its CPU has been taken offline.

#include "sysfs_topology.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <limits.h>
#include <pthread.h>

#include "kernel_file.h"

namespace linux_layer {

namespace {

constexpr char CpuDir[] = "/sys/devices/system/cpu";

// A file of a CPU's directory, read whole; null where it cannot be.
char* ReadCpuFile(unsigned cpu, const char* name) {
    return ReadKernelFile("%s/cpu%u/%s", CpuDir, cpu, name);
}

// Whether a CPU's own "online" file says it is offline. A CPU that cannot
// be taken offline (often cpu0, and every CPU of a kernel built without CPU
// hotplug) has no such file and is online.
bool SaysOffline(unsigned cpu) {
    char* text = ReadCpuFile(cpu, "online");
    bool offline = text != nullptr && text[0] == '0' && (text[1] == '\0' || text[1] == '\n');
    std::free(text);
    return offline;
}

// The online CPUs as the cpuN directories show them, for older 2.6
// kernels, which have no "online" list, and trees gathered without it.
// False, with errno set, when the CPU directory cannot be read or holds no
// cpuN directory.
bool ScanCpuDirectories(CpuSet* online) {
    DIR* dir = OpenKernelDir("%s", CpuDir);
    if (dir == nullptr) {
        return false;
    }
    CpuSet cpus{};
    bool found = false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const char* name = entry->d_name;
        uint64_t cpu = 0;
        // cpu0, cpu1, ... but not cpufreq or cpuidle.
        const char* end = std::strncmp(name, "cpu", 3) == 0 ? ParseNumber(name + 3, &cpu) : nullptr;
        if (end == nullptr || *end != '\0') {
            continue;
        }
        found = true;
        if (cpu < KernelCpuLimit && !SaysOffline(static_cast<unsigned>(cpu))) {
            AddCpu(&cpus, static_cast<unsigned>(cpu));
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

// The online CPUs: the kernel's list, or where it has none the cpuN
// directories. False with errno set where neither can be read; only a
// missing list is made up for, and any other failure to read it is the
// kernel's answer.
bool ReadOnlineCpus(CpuSet* online) {
    char* text = ReadKernelFile("%s/online", CpuDir);
    if (text == nullptr) {
        return errno == ENOENT && ScanCpuDirectories(online);
    }
    bool parsed = ParseCpuList(text, online);
    std::free(text);
    if (!parsed) {
        errno = EINVAL;
    }
    return parsed;
}

// The highest CPU the kernel could ever bring online: the end of its
// "possible" list, and never below the highest online CPU (a tree without
// the list, or a stale one).
unsigned HighestPossibleCpu(const CpuSet& online) {
    unsigned highest = 0;
    for (unsigned cpu : EachCpu{online}) {
        highest = cpu;
    }
    char* text = ReadKernelFile("%s/possible", CpuDir);
    CpuSet possible{};
    if (text != nullptr && ParseCpuList(text, &possible)) {
        for (unsigned cpu : EachCpu{possible}) {
            highest = cpu > highest ? cpu : highest;
        }
    }
    std::free(text);
    return highest;
}

// A file naming a group of CPUs, and how it writes them.
struct GroupFile {
    const char* name;
    bool (*parse)(const char* text, CpuSet* cpus);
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
bool ReadGroup(unsigned cpu, const GroupFile (&files)[4], CpuSet* cpus) {
    for (const GroupFile& file : files) {
        char* text = ReadCpuFile(cpu, file.name);
        bool ok = text != nullptr && file.parse(text, cpus) && HasCpu(*cpus, cpu);
        std::free(text);
        if (ok) {
            return true;
        }
    }
    return false;
}

// Reads a topology id. False where the file is missing or not a number, and
// for the -1 the kernel writes where the platform does not know the id.
bool ReadId(unsigned cpu, const char* name, uint64_t* id) {
    char* text = ReadCpuFile(cpu, name);
    const char* end = text != nullptr ? ParseNumber(text, id) : nullptr;
    bool ok = end != nullptr && (*end == '\0' || *end == '\n');
    std::free(text);
    return ok;
}

// The package and core ids of the online CPUs, read at the first CPU that
// has no group file to go by.
struct CpuId {
    bool hasPackage;
    bool hasCore;
    uint64_t package;
    uint64_t core;
};
struct CpuIds {
    bool read;
    std::vector<CpuId> ids; // by CPU number
};

// The online CPUs with the same physical_package_id as cpu, and for a core
// the same core_id too: core ids repeat from one package to the next. False
// where cpu lacks the ids.
bool GroupByIds(const CpuSet& online, unsigned cpu, bool core, CpuIds* ids, CpuSet* group) {
    if (!ids->read) {
        ids->ids.assign(KernelCpuLimit, CpuId{false, false, 0, 0});
        for (unsigned c : EachCpu{online}) {
            CpuId& id = ids->ids[c];
            id.hasPackage = ReadId(c, "topology/physical_package_id", &id.package);
            id.hasCore = ReadId(c, "topology/core_id", &id.core);
        }
        ids->read = true;
    }
    const CpuId& own = ids->ids[cpu];
    if (!own.hasPackage || (core && !own.hasCore)) {
        return false;
    }
    CpuSet cpus{};
    for (unsigned c : EachCpu{online}) {
        const CpuId& other = ids->ids[c];
        if (other.hasPackage && other.package == own.package &&
            (!core || (other.hasCore && other.core == own.core))) {
            AddCpu(&cpus, c);
        }
    }
    *group = cpus;
    return true;
}

void ReadTopology(const CpuSet& online, Topology* topology) {
    topology->cores.clear();
    topology->packages.clear();
    // CPUs whose package cannot be read share one package record.
    size_t unknownPackage = SIZE_MAX;
    CpuSet placed{};
    CpuIds ids{false, {}};
    for (unsigned cpu : EachCpu{online}) {
        if (HasCpu(placed, cpu)) {
            continue;
        }
        // A CPU whose topology cannot be read is still a processor: it
        // counts as a core of its own.
        CpuSet siblings{};
        if (!ReadGroup(cpu, CoreFiles, &siblings) &&
            !GroupByIds(online, cpu, true, &ids, &siblings)) {
            siblings = CpuSet{};
        }
        KeepCpus(&siblings, online);
        DropCpus(&siblings, placed);
        AddCpus(&placed, siblings);
        AddCpu(&siblings, cpu);
        AddCpu(&placed, cpu);
        topology->cores.push_back(siblings);

        // A package's CPUs are read once, at its lowest CPU: on a large
        // machine each file read costs more than everything else here.
        size_t p = 0;
        while (p < topology->packages.size() && !HasCpu(topology->packages[p], cpu)) {
            ++p;
        }
        if (p == topology->packages.size()) {
            CpuSet package{};
            if (ReadGroup(cpu, PackageFiles, &package) ||
                GroupByIds(online, cpu, false, &ids, &package)) {
                KeepCpus(&package, online);
                topology->packages.push_back(package);
            } else {
                if (unknownPackage == SIZE_MAX) {
                    unknownPackage = topology->packages.size();
                    topology->packages.push_back(CpuSet{});
                }
                p = unknownPackage;
            }
        }
        AddCpus(&topology->packages[p], siblings);
    }
    topology->highestPossible = HighestPossibleCpu(online);
}

// The queries are called twice, first for the length and then for the
// records; the topology read for the first call serves the second, and any
// later one, for as long as the same CPUs are online under the same kernel
// root.
pthread_mutex_t CacheLock = PTHREAD_MUTEX_INITIALIZER;
bool CacheValid = false;
char CachedRoot[PATH_MAX];
CpuSet CachedOnline;
Topology CachedTopology;

} // namespace

bool ReadSysfsTopology(Topology* topology) {
    const char* root = KernelRoot();
    CpuSet online{};
    if (!ReadOnlineCpus(&online)) {
        return false;
    }
    pthread_mutex_lock(&CacheLock);
    if (CacheValid && SameCpus(CachedOnline, online) && std::strcmp(CachedRoot, root) == 0) {
        *topology = CachedTopology;
    } else {
        ReadTopology(online, topology);
        CacheValid = std::strlen(root) < sizeof CachedRoot;
        if (CacheValid) {
            std::strcpy(CachedRoot, root);
            CachedOnline = online;
            CachedTopology = *topology;
        }
    }
    pthread_mutex_unlock(&CacheLock);
    return true;
}

} // namespace linux_layer
