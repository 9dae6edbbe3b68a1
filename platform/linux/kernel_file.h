// Reading the kernel's own small text files: sysfs, and procfs's knobs.
//
// The kernel writes these as regular files, and its longest CPU list (every
// other CPU of 8,192) is under 40 KiB. A tree that is not what the kernel
// writes (a FIFO where "online" should be, a link to /dev/zero, a
// bind-mounted file of any size) must neither block the program nor grow it
// without end, so anything else reads as a file that is not there.
#pragma once

#include <cstddef>

namespace linux_layer {

// Far above anything the kernel writes in these files.
constexpr size_t KernelFileLimit = 1 << 20;

// The whole file as a NUL-terminated text for the caller to free(), or null
// with errno set. A file that is missing, is not a regular file, or is longer
// than KernelFileLimit reads as missing (ENOENT), so the caller's fallback
// for a missing file applies; any other error is the kernel's.
char* ReadKernelFile(const char* path);

// A number as the kernel writes one in its files: an optional sign, digits
// and a line feed. False for anything else, and for a file that cannot be
// read.
bool ReadKernelNumber(const char* path, long long* value);

} // namespace linux_layer
