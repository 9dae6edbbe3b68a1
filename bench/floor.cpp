// The least a launch of N placed workers can cost on this system: the
// reference the program's launch is measured against.
//
// Like the program it asks for the count on stdout and reads it from stdin,
// so the clock starts at the same moment. Then it starts N threads, and
// each places itself as soon as it runs: CPU i-1 for worker i, nice -20
// through its own thread id, one line "i Thread is Running!", and spins for
// good. The main thread only starts threads and never waits on one. Other
// orders were measured slower (bench/README.md, launch_steps.cpp): a
// placement made by the main thread has to wait for a new thread that is
// already running to be moved, and a main thread kept on a spare CPU makes
// every new thread start on that CPU and move anyway.
//
// A count that is not a number from 1 to 1024, or fewer CPUs than workers,
// ends it with status 2 before any thread starts.

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "write_all.h"

namespace {

constexpr long MaxWorkers = 1024;

// The decimal digits of a positive number, written backwards from end;
// returns where they begin.
char* FormatNumber(long number, char* end) {
    do {
        *--end = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    return end;
}

void* RunWorker(void* parameter) {
    const long number = reinterpret_cast<intptr_t>(parameter);
    // Binding itself while it runs moves the thread once, at once; nobody
    // waits for that but the thread.
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(static_cast<size_t>(number - 1), &own);
    sched_setaffinity(0, sizeof own, &own);
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);

    static const char Tail[] = " Thread is Running!\n";
    char line[64];
    char* end = line + 24;
    char* begin = FormatNumber(number, end);
    std::memcpy(end, Tail, sizeof Tail - 1);
    WriteAll(STDOUT_FILENO, begin, static_cast<size_t>(end - begin) + sizeof Tail - 1);

    volatile uint32_t passes = 0;
    for (;;) {
        passes = passes + 1;
    }
}

// The first number on the line, or -1 when the line holds none.
long ReadCount() {
    char text[64];
    size_t used = 0;
    while (used < sizeof text) {
        ssize_t got = read(STDIN_FILENO, text + used, sizeof text - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += static_cast<size_t>(got);
        if (std::memchr(text, '\n', used) != nullptr) {
            break;
        }
    }
    size_t at = 0;
    while (at < used && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    long count = -1;
    for (; at < used && text[at] >= '0' && text[at] <= '9'; ++at) {
        count = (count < 0 ? 0 : count * 10) + (text[at] - '0');
        if (count > MaxWorkers) {
            return -1;
        }
    }
    return count;
}

} // namespace

int main() {
    static const char Prompt[] = "Enter the number of threads : ";
    WriteAll(STDOUT_FILENO, Prompt, sizeof Prompt - 1);
    const long count = ReadCount();
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1 || count > processors) {
        static const char Refusal[] = "floor: the count must be from 1 to the number of CPUs\n";
        WriteAll(STDERR_FILENO, Refusal, sizeof Refusal - 1);
        return 2;
    }

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    for (long i = 1; i <= count; ++i) {
        pthread_t thread;
        void* argument = reinterpret_cast<void*>(static_cast<intptr_t>(i));
        if (pthread_create(&thread, &attributes, RunWorker, argument) != 0) {
            static const char Failure[] = "floor: a thread could not be started\n";
            WriteAll(STDERR_FILENO, Failure, sizeof Failure - 1);
            return 1;
        }
    }
    pthread_attr_destroy(&attributes);
    // The workers never end; the process lives until it is killed.
    for (;;) {
        pause();
    }
}
