/*
 * Builds the texts expected of a run and judges captured output against them. AllArrived only
 * counts the fixed tails that the report and worker line builders share, so it can be asked again
 * as output grows; RunOutputMismatch then walks the finished output piece by piece, since worker
 * lines may fall between reports in an order no test can foresee.
 */
#include "run_output.h"

#include <set>

#include "text_helpers.h"

namespace {

// What both placement reports say of the worker after its processor (and
// the mask): a success report ends with it, a refusal gives its code
// after it.
constexpr char ToTheThread[] = " to the data acquisition thread.";

// A worker's line after its number.
constexpr char IsRunning[] = " Thread is Running!\n";

} // namespace

const std::string Banner = "\t Thread Demo\n";
const std::string Prompt = "Enter the number of threads : ";
const std::string NotANumber =
    "thread-demo: that answer is not a number; enter a whole number of threads\n";
const std::string TooLarge = TooLargeFor(250);
const std::string Ended =
    "thread-demo: input ended before a thread count was given; nothing was started\n";
const std::string NoWorkerStarted = "thread-demo: no data acquisition thread could be started\n";

std::string TooLargeFor(long largest) {
    return "thread-demo: at most " + std::to_string(largest) + " threads can be started\n";
}

std::string OutputFailed(const std::string& reason) {
    return "thread-demo: cannot write to standard output: " + reason + "\n";
}

std::string InputFailed(const std::string& reason) {
    return "thread-demo: cannot read standard input: " + reason + "\n";
}

std::string WorkerLine(int threadNumber) {
    return std::to_string(threadNumber) + IsRunning;
}

// Apply it once only: each '\n' gets a '\r', even one that already has it.
std::string ForWindows(const std::string& text) {
    std::string crlf;
    for (char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
}

// Ends without a line feed, so the next report or worker line follows on the same line. The mask
// is printed in signed decimal.
std::string SuccessReport(int cpu, long long mask) {
    return "Successfully assigned the dedicated logical processor 'CPU " + std::to_string(cpu) +
           "' with affinity mask (" + std::to_string(mask) + ")" + ToTheThread;
}

// Compared byte for byte, 'asigning' included, so change it only together with the program's text.
std::string RefusalReport(int cpu, unsigned long code) {
    return "Error asigning a dedicated logical processor 'CPU " + std::to_string(cpu) + "'" +
           ToTheThread + " Error code: " + std::to_string(code) + "\n";
}

std::function<bool(const std::string& output)> AllArrived(size_t reports, size_t workers,
                                                          LineEnds lineEnds) {
    // Worked out here and captured by value, so the returned function can outlive this call.
    const std::string lineTail = lineEnds == WindowsLineEnds ? ForWindows(IsRunning) : IsRunning;
    return [reports, workers, lineTail](const std::string& output) {
        return Occurrences(output, ToTheThread) >= reports &&
               Occurrences(output, lineTail) >= workers;
    };
}

// lineEnds applies to the worker lines alone; head and reports must come with the output's own
// line ends.
std::string RunOutputMismatch(const std::string& output, const std::string& head,
                              const std::vector<std::string>& reports, int workers,
                              LineEnds lineEnds) {
    if (output.compare(0, head.size(), head) != 0) {
        return "the output does not begin as expected:\n" + output;
    }
    size_t at = head.size();
    size_t nextReport = 0;
    std::set<int> seen;
    while (at < output.size()) {
        // Only the next report in order is tried, so one that comes early or twice ends as
        // unexpected text.
        if (nextReport < reports.size() &&
            output.compare(at, reports[nextReport].size(), reports[nextReport]) == 0) {
            at += reports[nextReport++].size();
            continue;
        }
        bool matched = false;
        for (int worker = 1; worker <= workers && !matched; ++worker) {
            std::string line =
                lineEnds == WindowsLineEnds ? ForWindows(WorkerLine(worker)) : WorkerLine(worker);
            // A repeated line finds its worker already seen and stays unmatched. Worker 1's line
            // cannot match the start of worker 12's, as a space must follow the number.
            if (seen.count(worker) == 0 && output.compare(at, line.size(), line) == 0) {
                seen.insert(worker);
                at += line.size();
                matched = true;
            }
        }
        if (!matched) {
            return "unexpected text at byte " + std::to_string(at) + ": " + output.substr(at);
        }
    }
    // Output that breaks off after a whole piece leaves the loop normally and is caught here.
    if (nextReport != reports.size() || seen.size() != static_cast<size_t>(workers)) {
        return "missing reports or worker lines after the head:\n" + output.substr(head.size());
    }
    return "";
}
