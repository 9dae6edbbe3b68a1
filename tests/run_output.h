// The oracle: the tests' own copy of every text the program writes, and
// the check of what a run of it wrote against them, on every platform.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The program's texts, spelled out here once for every suite, so that a
// change of the program's own is caught. They have the line feeds a Linux
// build writes; a Windows program in text mode writes "\r\n" for each
// (ForWindows).
extern const std::string Banner;
extern const std::string Prompt;
extern const std::string NotANumber;
extern const std::string TooLarge; // at the table's size, 250
extern const std::string Ended;
extern const std::string NoWorkerStarted;
std::string TooLargeFor(long largest);
// What is said when stdout cannot be written or stdin cannot be read, with
// the system's reason (strerror's text).
std::string OutputFailed(const std::string& reason);
std::string InputFailed(const std::string& reason);
std::string WorkerLine(int threadNumber);

// The program's placement reports, as it writes them.
std::string SuccessReport(int cpu, long long mask);
std::string RefusalReport(int cpu, unsigned long code);

// The text as a Windows program in text mode writes it.
std::string ForWindows(const std::string& text);

// The line ends of the platform whose program wrote the output.
enum LineEnds { LinuxLineEnds, WindowsLineEnds };

// Whether this many reports (successes and refusals alike) and worker
// lines have arrived in the output, in whatever order: what a test reads
// until before it judges the run.
std::function<bool(const std::string& output)> AllArrived(size_t reports, size_t workers,
                                                          LineEnds lineEnds = LinuxLineEnds);

// Checks that output is head followed by exactly the given reports in
// order, with the workers' lines 1..workers (each once, in any order) only
// between or around whole reports, never inside one. Returns "" when it
// holds, else what is wrong.
std::string RunOutputMismatch(const std::string& output, const std::string& head,
                              const std::vector<std::string>& reports, int workers,
                              LineEnds lineEnds = LinuxLineEnds);
