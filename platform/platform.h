// The operating-system services the portable core calls, under the names
// the Windows kernel and C runtime give them. The build puts one per-OS
// directory on the include path: windows/ maps straight onto kernel32 and
// the runtime, linux/ provides the same operations on POSIX threads and
// the kernel's sysfs topology.
#pragma once

#include "platform_os.h"
