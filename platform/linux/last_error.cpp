// The per-thread last-error code. On Linux the codes are errno values,
// except ERROR_INSUFFICIENT_BUFFER, which the processor query reports with
// the Windows number because its callers look for it.

#include "platform.h"

namespace {
// Like the Windows one, the code belongs to the thread that made the call,
// so a worker's failure never overwrites the main thread's.
thread_local DWORD LastErrorCode = 0;
} // namespace

void SetLastError(DWORD errorCode) {
    LastErrorCode = errorCode;
}

DWORD GetLastError() {
    return LastErrorCode;
}
