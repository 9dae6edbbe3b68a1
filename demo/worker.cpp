#include "worker.h"

#include <cstdio>

#include "message.h"
#include "texts.h"

void ComposeWorkerLine(char* text, size_t size, int32_t threadNumber) {
    std::snprintf(text, size, WORKER_LINE_FORMAT, static_cast<int>(threadNumber));
}

void DataAcquisitionThread(int32_t threadNumber) {
    // Where the line cannot be written (said once, by the first thread that
    // fails) the worker runs all the same, as the user asked.
    char line[64];
    ComposeWorkerLine(line, sizeof line, threadNumber);
    WriteOutput(stdout, stderr, line);
    // A loop without an observable effect may be assumed to end, and the
    // compiler may then drop it. Each store to the volatile counter is an
    // effect it must keep, so the processor really stays busy. The counter
    // is the worker's own: a shared one would bounce its cache line between
    // the workers' processors.
    volatile uint32_t passes = 0;
    for (;;) {
        passes = passes + 1;
    }
}

void DataAcquisitionThreadStart(void* threadNumber) {
    DataAcquisitionThread(static_cast<int32_t>(reinterpret_cast<intptr_t>(threadNumber)));
}

void* ThreadNumberArgument(int32_t threadNumber) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(threadNumber));
}
