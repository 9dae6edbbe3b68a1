#include "thread_slots.h"

#include <cerrno>

namespace linux_layer {

namespace {

// Twice the most CPUs a Linux kernel can have, so that a machine can be
// filled with workers twice over.
constexpr size_t MaxThreads = 16384;
// Below the lowest address Linux maps (vm.mmap_min_addr), so a handle can
// never be mistaken for a pointer.
constexpr uintptr_t HandleBase = 0x1000;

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

} // namespace

ThreadSlot* NewSlot(DWORD* error) {
    pthread_once(&EndedSignalOnce, InitEndedSignal);
    const size_t index = NextSlot.fetch_add(1);
    if (index >= MaxThreads) {
        *error = EAGAIN;
        return nullptr;
    }
    ThreadSlot* slot = &Slots[index];
    slot->wantedPriority.store(WantNothing);
    slot->leveled = false;
    slot->bound = false;
    return slot;
}

HANDLE Started(ThreadSlot* slot) {
    slot->started.store(true, std::memory_order_release);
    return reinterpret_cast<HANDLE>(HandleBase + static_cast<uintptr_t>(slot - Slots));
}

ThreadSlot* FindSlot(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value < HandleBase || value - HandleBase >= MaxThreads) {
        return nullptr;
    }
    ThreadSlot* slot = &Slots[value - HandleBase];
    return slot->started.load(std::memory_order_acquire) ? slot : nullptr;
}

bool LockLiveThread(ThreadSlot* slot) {
    pthread_mutex_lock(&EndedLock);
    if (slot->ended) {
        pthread_mutex_unlock(&EndedLock);
        return false;
    }
    return true;
}

void UnlockThread() {
    pthread_mutex_unlock(&EndedLock);
}

int LockThreadOf(HANDLE handle, pthread_t* thread) {
    ThreadSlot* slot = FindSlot(handle);
    if (slot == nullptr || !LockLiveThread(slot)) {
        return ESRCH;
    }
    *thread = slot->thread;
    return 0;
}

void MarkEnded(ThreadSlot* slot) {
    pthread_mutex_lock(&EndedLock);
    slot->ended = true;
    pthread_cond_broadcast(&EndedSignal);
    pthread_mutex_unlock(&EndedLock);
}

bool WaitForEnd(ThreadSlot* slot, const timespec* deadline) {
    bool ended = true;
    pthread_mutex_lock(&EndedLock);
    while (!slot->ended) {
        if (deadline == nullptr) {
            pthread_cond_wait(&EndedSignal, &EndedLock);
        } else if (pthread_cond_timedwait(&EndedSignal, &EndedLock, deadline) == ETIMEDOUT) {
            ended = slot->ended;
            break;
        }
    }
    pthread_mutex_unlock(&EndedLock);
    return ended;
}

} // namespace linux_layer
