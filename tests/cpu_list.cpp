/*
 * Parses a CPU list such as "0-2,5" into numbers and writes numbers back as such a list. Reading
 * fills a local vector first, so a refused text leaves the caller's untouched.
 */
#include "cpu_list.h"

#include <sstream>

namespace {

bool AllDigits(const std::string& text) {
    // At most nine digits, so 999999999 is the largest and std::stoi cannot overflow an int.
    return !text.empty() && text.size() < 10 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

bool ReadCpuList(const std::string& text, std::vector<int>* cpus) {
    std::string list = text;
    if (!list.empty() && list.back() == '\n') {
        list.pop_back();
    }
    // std::getline yields no empty last field after a trailing comma, so "1," has to be refused
    // here; "1,,2" fails in AllDigits.
    if (list.empty() || list.back() == ',') {
        return false;
    }
    std::vector<int> read;
    std::istringstream ranges(list);
    for (std::string range; std::getline(ranges, range, ',');) {
        const size_t dash = range.find('-');
        const std::string first = range.substr(0, dash);
        const std::string last = dash == std::string::npos ? first : range.substr(dash + 1);
        if (!AllDigits(first) || !AllDigits(last) || std::stoi(last) < std::stoi(first)) {
            return false;
        }
        for (int cpu = std::stoi(first); cpu <= std::stoi(last); ++cpu) {
            read.push_back(cpu);
        }
    }
    *cpus = read;
    return true;
}

std::string CpuList(const std::vector<int>& cpus) {
    std::string list;
    for (size_t i = 0; i < cpus.size();) {
        size_t last = i;
        // Only neighbours rising by one join a run: 0, 1, 2, 5 gives "0-2,5", while 3, 3 stays
        // "3,3".
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) {
            ++last;
        }
        list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (last > i) {
            list += "-" + std::to_string(cpus[last]);
        }
        i = last + 1;
    }
    return list;
}
