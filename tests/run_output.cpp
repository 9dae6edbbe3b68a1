#include "run_output.h"

#include <set>

std::string RunOutputMismatch(const std::string& output, const std::string& head,
                              const std::vector<std::string>& reports, int workers,
                              const std::string& lineEnd) {
    if (output.compare(0, head.size(), head) != 0) {
        return "the output does not begin as expected:\n" + output;
    }
    size_t at = head.size();
    size_t nextReport = 0;
    std::set<int> seen;
    while (at < output.size()) {
        if (nextReport < reports.size() &&
            output.compare(at, reports[nextReport].size(), reports[nextReport]) == 0) {
            at += reports[nextReport++].size();
            continue;
        }
        bool matched = false;
        for (int worker = 1; worker <= workers && !matched; ++worker) {
            std::string line = std::to_string(worker) + " Thread is Running!" + lineEnd;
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
    if (nextReport != reports.size() || seen.size() != static_cast<size_t>(workers)) {
        return "missing reports or worker lines after the head:\n" + output.substr(head.size());
    }
    return "";
}
