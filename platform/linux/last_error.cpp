#include "last_error.h"

#include "platform_os.h"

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
