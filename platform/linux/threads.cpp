// Threads on POSIX threads, with Windows-style handles.
//
// A handle is HandleBase plus the index of a slot in a fixed table. Slots
// are never reused, so a handle stays valid for the life of the process,
// as a thread handle that is never closed does on Windows, and any other
// value is recognised and refused with ESRCH instead of being dereferenced.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "launcher_lift.h"
#include "platform.h"
#include "thread_affinity.h"
#include "thread_priority.h"
#include "thread_slots.h"

using namespace linux_layer;

namespace {

// Twice the most CPUs a Linux kernel can have, so that a machine can be
// filled with workers twice over.
constexpr size_t MaxThreads = 16384;
// Below the lowest address Linux maps (vm.mmap_min_addr), so a handle can
// never be mistaken for a pointer.
constexpr uintptr_t HandleBase = 0x1000;

struct ThreadSlot {
    pthread_t thread;
    void (*start)(void*);
    void* argument;
    // The kernel's thread id, known once the thread has run; the priority
    // is set through it.
    std::atomic<pid_t> tid;
    std::atomic<WantedPriority> wantedPriority;

    // Under EndedLock: the level last asked for, the facts and what they
    // gave for it (before any fallback), and the CPUs the thread was last
    // bound to, so that either call can decide a time-critical thread's
    // class where the other left it.
    bool leveled;
    int level;
    const SchedulingFacts* facts;
    WantedPriority decided;
    bool bound;
    WORD boundGroup;
    KAFFINITY boundMask;

    std::atomic<bool> started;
    bool ended; // under EndedLock
};

ThreadSlot Slots[MaxThreads];
std::atomic<size_t> NextSlot{0};

pthread_mutex_t EndedLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t EndedSignal;
pthread_once_t EndedSignalOnce = PTHREAD_ONCE_INIT;

void InitEndedSignal() {
    // Timed waits measure against the monotonic clock, so a change of the
    // wall clock does not stretch or cut them.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&EndedSignal, &attributes);
    pthread_condattr_destroy(&attributes);
}

// A thread's pthread_t may be used only while the thread lives: it is
// detached, and the C library frees it as the thread ends. The thread
// marks its end under EndedLock, so while that lock is held and the slot is
// not ended, its pthread_t and its kernel id are the thread's.
bool LockLiveThread(ThreadSlot* slot) {
    pthread_mutex_lock(&EndedLock);
    if (slot->ended) {
        pthread_mutex_unlock(&EndedLock);
        return false;
    }
    return true;
}

ThreadSlot* FindSlot(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value < HandleBase || value - HandleBase >= MaxThreads) {
        return nullptr;
    }
    ThreadSlot* slot = &Slots[value - HandleBase];
    return slot->started.load(std::memory_order_acquire) ? slot : nullptr;
}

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
    pthread_mutex_lock(&EndedLock);
    slot->ended = true;
    pthread_cond_broadcast(&EndedSignal);
    pthread_mutex_unlock(&EndedLock);
    return nullptr;
}

} // namespace

namespace linux_layer {

int LockThreadOf(HANDLE handle, pthread_t* thread) {
    ThreadSlot* slot = FindSlot(handle);
    if (slot == nullptr || !LockLiveThread(slot)) {
        return ESRCH;
    }
    *thread = slot->thread;
    return 0;
}

void UnlockThread() {
    pthread_mutex_unlock(&EndedLock);
}

} // namespace linux_layer

uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arglist) {
    pthread_once(&EndedSignalOnce, InitEndedSignal);
    // What the process was given, before any thread it starts can change
    // its own.
    RememberProcessCpus();
    if (start == nullptr) {
        SetLastError(EINVAL);
        return FailedThreadStart;
    }
    size_t index = NextSlot.fetch_add(1);
    if (index >= MaxThreads) {
        SetLastError(EAGAIN);
        return FailedThreadStart;
    }
    ThreadSlot* slot = &Slots[index];
    slot->start = start;
    slot->argument = arglist;
    slot->wantedPriority.store(WantNothing);
    slot->leveled = false;
    slot->bound = false;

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
    slot->started.store(true, std::memory_order_release);
    return HandleBase + index;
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
    DWORD outcome = WAIT_OBJECT_0;
    pthread_mutex_lock(&EndedLock);
    while (!slot->ended) {
        if (milliseconds == INFINITE) {
            pthread_cond_wait(&EndedSignal, &EndedLock);
        } else if (pthread_cond_timedwait(&EndedSignal, &EndedLock, &deadline) == ETIMEDOUT) {
            outcome = slot->ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            break;
        }
    }
    pthread_mutex_unlock(&EndedLock);
    return outcome;
}

namespace {

// Gives the thread, which the caller holds, what it wants: real-time at
// once through its pthread_t, a nice value through its kernel id where it
// has one, else when it starts. Returns 0 or the errno of the refusal.
int GiveWanted(ThreadSlot* slot, WantedPriority wanted) {
    // The launcher's lift (launcher_lift.h): above the real-time workers it
    // places, so that none of them keeps it from the rest of the launch.
    if (wanted.kind == WantedKind::RealTime && slot->tid.load() != gettid()) {
        LiftCaller();
    }
    // The class is set at once, even on a thread that has not yet run: one
    // left in the normal class until it runs may never run where another
    // program's real-time thread holds its CPU.
    if (wanted.kind == WantedKind::RealTime && ApplyRealTime(slot->thread) != 0) {
        // Refused for whatever reason: no CAP_SYS_NICE and RLIMIT_RTPRIO 0,
        // or a cgroup with no real-time runtime, which even root meets in a
        // container. The top of the normal range is the next best.
        wanted = WantNice(TopNice);
    }
    // A nice value belongs to a kernel thread id, which a new thread only
    // has for certain once it has run. Rather than wait for that, leave the
    // request for the thread to apply when it starts.
    slot->wantedPriority.store(wanted);
    pid_t tid = slot->tid.load();
    return tid != 0 && wanted.kind == WantedKind::Nice ? ApplyNormal(tid, wanted.nice) : 0;
}

// What the thread, which the caller holds, wants at its level, where it is
// bound now.
bool WantedHere(const ThreadSlot* slot, int level, const SchedulingFacts& facts,
                WantedPriority* wanted) {
    const bool onIsolatedCpus =
        slot->bound && AllIsolated(facts, slot->boundGroup, slot->boundMask);
    return WantedForPriority(level, facts, onIsolatedCpus, wanted);
}

} // namespace

BOOL SetThreadPriority(HANDLE thread, int priority) {
    return SetThreadPriorityUnder(thread, priority, KernelSchedulingFacts());
}

BOOL linux_layer::SetThreadPriorityUnder(HANDLE thread, int priority,
                                         const SchedulingFacts& facts) {
    ThreadSlot* slot = FindSlot(thread);
    if (slot == nullptr) {
        SetLastError(ESRCH);
        return FALSE;
    }
    WantedPriority wanted = WantNothing;
    if (!WantedForPriority(priority, facts, false, &wanted)) {
        SetLastError(EINVAL);
        return FALSE;
    }
    if (!LockLiveThread(slot)) {
        SetLastError(ESRCH);
        return FALSE;
    }
    WantedHere(slot, priority, facts, &wanted);
    slot->leveled = true;
    slot->level = priority;
    slot->facts = &facts;
    slot->decided = wanted;
    const int error = GiveWanted(slot, wanted);
    UnlockThread();
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    return TRUE;
}

void linux_layer::ClassAfterBinding(HANDLE thread, WORD group, KAFFINITY mask) {
    ThreadSlot* slot = FindSlot(thread);
    if (slot == nullptr) {
        return;
    }
    slot->bound = true;
    slot->boundGroup = group;
    slot->boundMask = mask;
    if (!slot->leveled || slot->level != THREAD_PRIORITY_TIME_CRITICAL) {
        return;
    }
    WantedPriority wanted = WantNothing;
    WantedHere(slot, slot->level, *slot->facts, &wanted);
    // Only a change is given: where real-time was refused the refusal
    // stands, and is not asked again for every binding.
    if (wanted.kind != slot->decided.kind || wanted.nice != slot->decided.nice) {
        slot->decided = wanted;
        // The binding took, whatever the class comes to: a refused nice
        // value has its fallbacks, and otherwise leaves the thread as it was.
        GiveWanted(slot, wanted);
    }
}
