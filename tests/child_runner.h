// The harness: running the real program end to end, alike on every
// system, as a child with its standard streams on pipes, fed and read by
// the test, and stopped with everything it started however the test ends.
// linux/child_runner_linux.cpp and windows/child_runner_win.cpp implement
// it. Every time is in milliseconds.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The system's own handles of a child: its process group and pipes, or its
// job object, process and pipes.
struct ChildHandles;

struct ChildProcess {
    std::string outputText; // all stdout read so far
    std::string errorText;  // all stderr read so far
    long pid = -1;
    bool exited = false;
    int exitCode = -1; // once it has exited by itself
    int signal = 0;    // the signal that ended it, where the system has signals
    ChildHandles* handles = nullptr;
};

// A standard stream that fails, as a shell can hand one over.
enum class StreamFault {
    None,
    Closed,         // no descriptor at all: >&- or <&-
    NoReader,       // stdout a pipe whose read end closed before the start
    HungUpTerminal, // stdout a terminal whose other side has closed (EIO)
};

struct ChildOptions {
    std::string outputFile;  // stdout to this file, created or emptied, instead of a pipe
    int pipeSize = 0;        // stdout's pipe cut to this many bytes, when not 0
    bool ownSession = false; // the child leads a session of its own, as after setsid
    // Windows only: the processors the child's process may use, as a
    // process affinity mask set before it runs (what taskset -c gives a
    // Linux program, where the tests use a sandbox); 0 leaves its own.
    unsigned long long processAffinity = 0;
    // Linux only, beyond this point.
    StreamFault outputFault = StreamFault::None;
    bool outputNonBlocking = false;             // stdout's pipe set not to block (O_NONBLOCK)
    bool ignoreSigpipe = false;                 // SIGPIPE ignored, as after trap '' PIPE
    StreamFault inputFault = StreamFault::None; // Closed alone
    std::string inputFile; // stdin from this file (a directory, say) instead of a pipe
};

// The program's command line: the wrapper's words (setpriv, prlimit, ...),
// then the emulator's where the build has one, then the program.
std::vector<std::string> ProgramCommand(std::vector<std::string> wrapper = {});

// Starts argv[0] with the rest as its arguments. A child that cannot be
// started leaves nothing behind; the reason is in errorText.
bool StartChild(const std::vector<std::string>& argv, ChildProcess* child,
                const ChildOptions& options = {});

// Writes all of the text to the child's stdin, reading its output
// meanwhile, so that a child answering at length never waits on a full
// pipe while the test waits on it. False when the child stopped reading.
bool WriteInput(ChildProcess* child, const std::string& text);
void CloseInput(ChildProcess* child);

// Reads stdout and stderr until done(outputText) holds, the child's
// output ends, or the time is up. Returns whether done held.
using OutputDone = std::function<bool(const std::string& output)>;
bool ReadUntil(ChildProcess* child, const OutputDone& done, int timeoutMs);

// Reads what comes for the given time.
void ReadFor(ChildProcess* child, int timeMs);

// Waits for the child to exit and its output to end, reading it
// meanwhile. False if it still runs after the time.
bool WaitForExit(ChildProcess* child, int timeoutMs);

bool IsRunning(ChildProcess* child);

// Ends the child and everything it started, and closes every handle. Safe
// to call twice.
void StopChild(ChildProcess* child);

// Stops the child when the test's scope ends, whatever the outcome.
struct ChildGuard {
    ChildProcess* child;
    ~ChildGuard() { StopChild(child); }
};
