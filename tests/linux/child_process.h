// Running the real program for end-to-end tests: a child in a process
// group of its own, driven through pipes, always killed whole at the end,
// and what the kernel says about its threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "proc_task.h"
#include "run_output.h"

struct ChildProcess {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int errors = -1;
    std::string outputText; // all stdout read so far
    std::string errorText;  // all stderr read so far
    bool exited = false;
    int status = 0; // waitpid status, once exited
};

// Where the child's stdout goes: the harness's pipe, read by the functions
// below (its capacity cut to pipeSize bytes when that is not 0), or, when
// file is set, that regular file, created or emptied, which the test reads
// itself.
struct ChildOutput {
    std::string file;
    int pipeSize = 0;
};

// Like StartChild, but the child leads a session of its own, as a process
// started with setsid from another terminal does: with autogroup it is
// scheduled as a group of its own. The session is its process group, which
// KillChild kills whole.
bool StartInSession(const std::vector<std::string>& argv, ChildProcess* child);

// The command that starts the program under test: the wrapper's words
// (prlimit, setpriv, sh -c and the like, with their arguments), then the
// emulator that the build runs its binaries under, if any (qemu-user for a
// program of another machine, since the kernel cannot run it itself), then
// the program's path. Arguments for the program go after it.
std::vector<std::string> ProgramCommand(std::vector<std::string> wrapper = {});
// The same for a copy of the program at another path.
std::vector<std::string> ProgramCommand(std::vector<std::string> wrapper,
                                        const std::string& program);

// The path of the program under test, as the build made it.
std::string ProgramPath();

// Starts argv[0] (a path) with the arguments, in a new process group. The
// test process ignores SIGPIPE from then on, so that input written to a
// child that has died fails instead of ending the test run; the child gets
// the default SIGPIPE.
bool StartChild(const std::vector<std::string>& argv, ChildProcess* child);
bool StartChild(const std::vector<std::string>& argv, ChildProcess* child,
                const ChildOutput& output);

// Writes the text to the child's stdin, reading its stdout and stderr
// meanwhile, so that a child answering a long input at length never waits
// on a full pipe while the test waits on it. Gives up after 30 s, or when
// the child no longer reads.
void WriteInput(ChildProcess* child, const std::string& text);
void CloseInput(ChildProcess* child);

// Closes the harness's end of the stdout pipe: the child's next write to
// stdout meets a pipe with no reader.
void CloseOutput(ChildProcess* child);

// Reads stdout and stderr until done(outputText) holds or the time is up.
// Returns whether done held.
bool ReadUntil(ChildProcess* child, bool (*done)(const std::string&, const void*),
               const void* context, int timeoutMs);

// Like ReadUntil, but as a slow reader: at most chunk bytes of stdout at a
// time, with a pause after each read, so that a small pipe fills up and the
// child's writes wait for room.
bool ReadSlowlyUntil(ChildProcess* child, size_t chunk, int pauseMs,
                     bool (*done)(const std::string&, const void*), const void* context,
                     int timeoutMs);

// Reads what comes for the given time.
void ReadFor(ChildProcess* child, int milliseconds);

// Waits for the child to exit, reading its output meanwhile. False if it
// still runs after the time.
bool WaitForExit(ChildProcess* child, int timeoutMs);

// Kills the child's whole process group and reaps it. Safe to call twice.
void KillChild(ChildProcess* child);

// Kills the child when the test's scope ends, whatever the outcome.
struct ChildGuard {
    ChildProcess* child;
    ~ChildGuard() { KillChild(child); }
};

// The kernel's thread ids of a process; the first is the main thread.
std::vector<pid_t> ThreadIds(pid_t pid);

// Threads that run in the program's process for what runs under the
// program, not for the program, and count against RLIMIT_NPROC like its
// own: ThreadSanitizer starts a background thread before the first thread
// the program starts, and qemu-user starts one (its RCU thread) before the
// program's main.
extern const size_t RuntimeThreads;

// The program's worker threads: every thread but the main one and the
// RuntimeThreads, which start before the program's first thread, so they
// are the oldest after the main one. (Telling them apart by their CPUs
// fails where the kernel refuses a worker's binding: it keeps the main
// thread's CPUs, as they do.) In the order they were started, so the first
// is worker 1.
std::vector<pid_t> WorkerThreadIds(pid_t pid);

// Whether a sanitizer has reported anything in the text (the child's
// stderr): the reports of AddressSanitizer, LeakSanitizer and
// ThreadSanitizer name themselves, UndefinedBehaviorSanitizer's begin with
// the place and "runtime error:".
bool HasSanitizerReport(const std::string& errors);

// How many reports and worker lines a run is waited for.
struct Expected {
    size_t reports;
    size_t workers;
};

// A ReadUntil condition: the Expected reports and worker lines have arrived.
bool AllArrived(const std::string& output, const void* expected);
