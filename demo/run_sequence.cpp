#include "run_sequence.h"

#include <cstdio>
#include <new>

#include "count_reader.h"
#include "message.h"
#include "placement.h"
#include "platform.h"
#include "texts.h"
#include "worker.h"

namespace {

// Waits on the workers in thread-number order, passing over those whose
// start failed. 0 only if a worker was started and every wait succeeded.
int32_t WaitForWorkers(HANDLE const* threadTable, int32_t count) {
    bool anyStarted = false;
    int32_t status = 0;
    for (int32_t i = 1; i <= count; ++i) {
        HANDLE worker = threadTable[i - 1];
        if (worker == reinterpret_cast<HANDLE>(FailedThreadStart)) {
            continue;
        }
        anyStarted = true;
        // The first wait also ends the launch: the Linux layer keeps the
        // thread that hands out real-time priority above its workers until
        // it waits (platform/linux/launcher_lift.h), and it waits at its own.
        if (WaitForSingleObject(worker, INFINITE) != WAIT_OBJECT_0) {
            status = 1;
        }
    }
    if (!anyStarted) {
        WriteText(stderr, NoWorkerStartedText);
        return 1;
    }
    return status;
}

// The processors are counted once, right after the first answer has been
// read: the count serves placement and sets how many workers may be asked
// for, that answer and every later one.
int32_t BeginPlacementAndLearnLimit() {
    return ThreadLimitFor(BeginPlacement(stdout));
}

} // namespace

int32_t ThreadLimitFor(uint32_t processors) {
    if (processors <= static_cast<uint32_t>(MinimumThreadLimit)) {
        return MinimumThreadLimit;
    }
    return processors < static_cast<uint32_t>(INT32_MAX) ? static_cast<int32_t>(processors)
                                                         : INT32_MAX;
}

int32_t RunThreadDemo() {
    // The program never ends by itself once a worker runs, so text held in
    // a stdio buffer would never reach a pipe or file. Unbuffered, each
    // message goes out in the one write that WriteText makes.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    // An output that takes nothing (closed, a full disk, a pipe nobody
    // reads): the program stops before it asks anything or starts a worker
    // nobody could see. WriteOutput has said why.
    if (!WriteOutput(stdout, stderr, BannerText)) {
        return 1;
    }
    int32_t requested = 0;
    if (!AskThreadCount(stdin, stdout, stderr, BeginPlacementAndLearnLimit, &requested)) {
        return 1;
    }
    if (requested < 1) {
        return 0;
    }

    // One entry per worker, for the whole run: the handles are never
    // closed, as the workers never end.
    HANDLE* ThreadTable = new (std::nothrow) HANDLE[static_cast<size_t>(requested)];
    if (ThreadTable == nullptr) {
        WriteText(stderr, NoWorkerStartedText);
        return 1;
    }
    for (int32_t i = 1; i <= requested; ++i) {
        uintptr_t started = _beginthread(DataAcquisitionThreadStart, 0, ThreadNumberArgument(i));
        ThreadTable[i - 1] = reinterpret_cast<HANDLE>(started);
        AssignDedicatedProcessor(ThreadTable[i - 1]);
    }
    const int32_t status = WaitForWorkers(ThreadTable, requested);
    delete[] ThreadTable;
    return status;
}
