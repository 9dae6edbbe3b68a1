// _beginthread and WaitForSingleObject on POSIX threads, with the layer's
// handles (thread_slots.h).

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "launcher_lift.h"
#include "platform.h"
#include "process_cpus.h"
#include "thread_priority.h"
#include "thread_slots.h"

using namespace linux_layer;

namespace {

void* RunThread(void* parameter) {
    ThreadSlot* slot = static_cast<ThreadSlot*>(parameter);
    pid_t self = gettid();
    slot->tid.store(self);
    // A priority asked for before this thread had an id is applied here;
    // SetThreadPriority applies it itself once the id is known. The two
    // sequentially consistent pairs of store and load make sure at least one
    // side sees the other, so the request is never lost.
    // (Real-time is set through the pthread_t at once, so only a nice value
    // waits for this.)
    const WantedPriority wanted = slot->wantedPriority.load();
    if (wanted.kind == WantedKind::Nice) {
        ApplyNormal(self, wanted.nice);
    }
    slot->start(slot->argument);
    MarkEnded(slot);
    return nullptr;
}

} // namespace

uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arglist) {
    // What the process was given, before any thread it starts can change
    // its own.
    RememberProcessCpus();
    if (start == nullptr) {
        SetLastError(EINVAL);
        return FailedThreadStart;
    }
    DWORD full = 0;
    ThreadSlot* slot = NewSlot(&full);
    if (slot == nullptr) {
        SetLastError(full);
        return FailedThreadStart;
    }
    slot->start = start;
    slot->argument = arglist;
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return FailedThreadStart;
    }
    // Nobody joins: waiting goes through the slot's ended flag, which any
    // number of threads may wait on, as on Windows.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // A thread started while this one is lifted (launcher_lift.h) gets what
    // this one had before the lift, not the lift itself.
    int policy = SCHED_OTHER;
    sched_param param{};
    // The attributes take only SCHED_OTHER, SCHED_FIFO and SCHED_RR; given
    // SCHED_IDLE or SCHED_BATCH they would leave the lift's SCHED_RR with
    // the normal classes' priority 0, which the kernel refuses. Such a
    // thread starts in the normal class and is given its own class at once.
    int laterPolicy = -1;
    if (SchedulingBeforeLift(&policy, &param)) {
        if (policy == SCHED_IDLE || policy == SCHED_BATCH) {
            laterPolicy = policy;
            policy = SCHED_OTHER;
        }
        pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
        error = pthread_attr_setschedpolicy(&attributes, policy);
        if (error == 0) {
            error = pthread_attr_setschedparam(&attributes, &param);
        }
    }
    if (error == 0 && stackSize != 0) {
        const size_t smallest = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t size = stackSize < smallest ? smallest : stackSize;
        error = pthread_attr_setstacksize(&attributes, size);
    }
    if (error == 0) {
        error = pthread_create(&slot->thread, &attributes, RunThread, slot);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return FailedThreadStart;
    }
    if (laterPolicy >= 0 && LockLiveThread(slot)) {
        pthread_setschedparam(slot->thread, laterPolicy, &param);
        UnlockThread();
    }
    return reinterpret_cast<uintptr_t>(Started(slot));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // A thread that waits has finished its launch (launcher_lift.h): it
    // waits at its own priority, not above the workers it placed.
    DropCallerLift();
    ThreadSlot* slot = FindSlot(handle);
    if (slot == nullptr) {
        SetLastError(ESRCH);
        return WAIT_FAILED;
    }
    timespec deadline{};
    if (milliseconds != INFINITE) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    return WaitForEnd(slot, milliseconds == INFINITE ? nullptr : &deadline) ? WAIT_OBJECT_0
                                                                            : WAIT_TIMEOUT;
}
