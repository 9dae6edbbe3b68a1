// The body of every worker, the "data acquisition thread".
#pragma once

#include <cstddef>
#include <cstdint>

// The line a worker announces itself with, whole, into text.
void ComposeWorkerLine(char* text, size_t size, int32_t threadNumber);

// Announces the worker once and then keeps its processor fully busy for
// the life of the process.
[[noreturn]] void DataAcquisitionThread(int32_t threadNumber);

// The entry handed to the thread start; the argument carries the thread
// number by value.
void DataAcquisitionThreadStart(void* threadNumber);
void* ThreadNumberArgument(int32_t threadNumber);
