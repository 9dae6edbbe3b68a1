// On Windows the services are the real ones: kernel32 for priority,
// affinity, waiting, the last error and the processor query, and the C
// runtime's _beginthread for starting a thread.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <process.h>
