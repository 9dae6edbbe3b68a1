// The layer's one table of threads: what a handle stands for.
//
// A handle is HandleBase plus the index of a slot in a fixed table. Slots
// are never reused, so a handle stays valid for the life of the process,
// as a thread handle that is never closed does on Windows, and any other
// value is recognised and refused with ESRCH instead of being dereferenced.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>

#include <pthread.h>
#include <sys/types.h>

#include "platform.h"
#include "thread_priority.h"

namespace linux_layer {

struct ThreadSlot {
    pthread_t thread;
    void (*start)(void*);
    void* argument;
    // The kernel's thread id, known once the thread has run; the priority
    // is set through it.
    std::atomic<pid_t> tid;
    std::atomic<WantedPriority> wantedPriority;

    // Under the slots' lock: the level last asked for, the facts and what
    // they gave for it (before any fallback), and the CPUs the thread was
    // last bound to, so that either call can decide a time-critical
    // thread's class where the other left it.
    bool leveled;
    int level;
    const SchedulingFacts* facts;
    WantedPriority decided;
    bool bound;
    WORD boundGroup;
    KAFFINITY boundMask;

    std::atomic<bool> started;
    bool ended; // under the slots' lock
};

// A slot for a new thread, its fields but the thread's own cleared, or null
// with *error set where the table is full.
ThreadSlot* NewSlot(DWORD* error);

// The handle of a slot once its thread has started, and the slot of a
// handle: null for anything that is not a started thread's handle.
HANDLE Started(ThreadSlot* slot);
ThreadSlot* FindSlot(HANDLE handle);

// A thread's pthread_t may be used only while the thread lives: it is
// detached, and the C library frees it as the thread ends. The thread
// marks its end under the slots' lock, so while that lock is held and the
// slot is not ended, its pthread_t and its kernel id are the thread's.
// True, holding the lock until UnlockThread, where the thread lives.
bool LockLiveThread(ThreadSlot* slot);
void UnlockThread();

// LockLiveThread by handle, giving the thread's pthread_t. Returns 0, or
// ESRCH for a handle of no live thread (the lock then not held).
int LockThreadOf(HANDLE handle, pthread_t* thread);

// The thread's end, marked by the thread as it returns; and a wait for it
// until the deadline (on CLOCK_MONOTONIC), or for good where that is null.
// False when the deadline came first.
void MarkEnded(ThreadSlot* slot);
bool WaitForEnd(ThreadSlot* slot, const timespec* deadline);

} // namespace linux_layer
