// A launch: the real program started with a command, asked for a count of
// workers, and judged whole once they run, by what it wrote and by what
// the kernel shows of its threads. Every suite that runs the program to
// its busy workers judges them here, against the expectations
// (expectations.h) for the place the command gives it.
#pragma once

#include <string>
#include <vector>

#include "child_runner.h"
#include "expectations.h"
#include "place.h"
#include "proc_task.h"

struct Launch {
    std::vector<std::string> command;                 // ProgramCommand(), or a sandbox's Command
    int workers;                                      // the count asked for
    std::string afterCount;                           // what follows the count on its line
    Priority priority;                                // what every worker on an ordinary CPU gets
    std::vector<int> machineCpus;                     // the processors the program counts
    std::vector<int> cpus;                            // the CPUs it may use
    std::vector<int> isolated = ThisPlace().isolated; // the CPUs it takes as isolated
    Priority normal = NormalHere();                   // the main thread's own
};

// Starts the launch in the child, which the caller guards and may go on
// looking at, and judges it: the banner, the prompt and the expected
// reports with every worker line between or around them; the workers and
// no other thread but the main one and the RuntimeThreads; each worker at
// the priority on its CPUs and spinning, and the main thread back at its
// own (WorkersHeldMismatch); the program still running, and nothing on
// stderr. "" when all of it holds, else each thing that does not, a line
// each. A launch that leaves nothing more to judge (no start, not all the
// output within 10 s, not all the workers within 5 s) ends the judgement
// there.
std::string LaunchMismatch(ChildProcess* child, const Launch& launch);
