// Reading the kernel's own small files: sysfs, procfs's knobs, debugfs and
// the cgroup file systems, all under one root.
//
// The kernel writes these as regular files, and its longest CPU list (every
// other CPU of 8,192) is under 40 KiB. A tree that is not what the kernel
// writes (a FIFO where "online" should be, a link to /dev/zero, a
// bind-mounted file of any size) must neither block the program nor grow it
// without end, so anything else reads as a file that is not there.
//
// Every path is the kernel's own ("/proc/sys/kernel/osrelease"), read under
// the root: none for the program, which reads the kernel's files and no
// others. Tests and the benchmark show the layer a kernel of their own by
// pointing the root at a directory laid out the same way; no variable or
// option of the program's user can.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dirent.h>

namespace linux_layer {

// Far above anything the kernel writes in these files.
constexpr size_t KernelFileLimit = 1 << 20;

// The directory the kernel's paths are read under from now on ("" for the
// kernel's own). It must outlive every read, and is changed only while no
// other thread reads.
void UseKernelRoot(const char* root);
const char* KernelRoot();

// A kernel path, formatted as printf does, under the root, into path of
// size bytes; false (errno ENAMETOOLONG) where it does not fit.
bool KernelPath(char* path, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The whole file at the kernel path as a NUL-terminated text for the caller
// to free(), or null with errno set. A file that is missing, is not a
// regular file, or is longer than KernelFileLimit reads as missing
// (ENOENT), so the caller's fallback for a missing file applies; any other
// error is the kernel's.
char* ReadKernelFile(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A number as the kernel writes one in its files: an optional sign, digits
// and a line feed. False for anything else, and for a file that cannot be
// read.
bool ReadKernelNumber(long long* value, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The kernel directory, opened without waiting on whatever else stands
// there (a FIFO, say), for the caller to closedir(); null with errno set.
DIR* OpenKernelDir(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The number whose digits text begins with, as an unsigned decimal that
// saturates far above any the kernel writes; where it ends, or null where
// text begins with no digit. The layer's one reader of a number's digits.
const char* ParseNumber(const char* text, uint64_t* value);

} // namespace linux_layer
