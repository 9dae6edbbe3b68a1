// The layer's threads, for its own files: what a handle stands for.
#pragma once

#include <pthread.h>

#include "platform.h"

namespace linux_layer {

// Holds the thread behind the handle so that it cannot end meanwhile, and
// gives its pthread_t, which is the thread's only while it lives. Returns 0,
// holding the lock until UnlockThread, or ESRCH for a handle of no live
// thread (the lock then not held).
int LockThreadOf(HANDLE handle, pthread_t* thread);
void UnlockThread();

} // namespace linux_layer
