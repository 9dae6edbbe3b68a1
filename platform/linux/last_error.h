// The per-thread last-error code behind GetLastError().
#pragma once

#include "windows_types.h"

void SetLastError(DWORD errorCode);
