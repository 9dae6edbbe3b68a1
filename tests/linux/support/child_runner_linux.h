// What the harness offers on Linux beyond the contract of child_runner.h:
// the program under test at another path, a stdout whose reader goes or
// reads slowly, and what runs in the program's process besides it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "child_runner.h"

// ProgramCommand for a copy of the program at another path.
std::vector<std::string> ProgramCommand(std::vector<std::string> wrapper,
                                        const std::string& program);

// The path of the program under test, as the build made it.
std::string ProgramPath();

// The command that runs another with sched_getaffinity denied
// (deny_getaffinity.cpp), a program of this build's machine.
std::string DenyGetaffinityPath();

// The child's process id as the kernel's own type.
pid_t ProcessId(const ChildProcess& child);

// Closes the harness's end of the stdout pipe: the child's next write to
// stdout meets a pipe with no reader.
void CloseOutput(ChildProcess* child);

// Like ReadUntil, but as a slow reader: at most chunk bytes of stdout at a
// time, with a pause after each read, so that a small pipe fills up and the
// child's writes wait for room.
bool ReadSlowlyUntil(ChildProcess* child, size_t chunk, int pauseMs, const OutputDone& done,
                     int timeoutMs);

// Threads that run in the program's process for what runs under the
// program, not for the program, and count against RLIMIT_NPROC like its
// own: ThreadSanitizer starts a background thread before the first thread
// the program starts, and qemu-user starts one (its RCU thread) before the
// program's main.
extern const size_t RuntimeThreads;

// Whether the program runs under the build's emulator (qemu-user). The
// emulator opens files of its own in the program's process (the program's
// image, which it keeps open), and they take the lowest free descriptors:
// a standard stream the program was started without is one of them there.
extern const bool UnderEmulator;

// Whether a sanitizer has reported anything in the text (the child's
// stderr): the reports of AddressSanitizer, LeakSanitizer and
// ThreadSanitizer name themselves, UndefinedBehaviorSanitizer's begin with
// the place and "runtime error:".
bool HasSanitizerReport(const std::string& errors);
