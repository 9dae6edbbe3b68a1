/*
 * Reads threads from /proc and turns the kernel's text into values that tests can compare and
 * show. ReadTaskStat parses the one-line stat file, ThreadPriority keeps its scheduling part, and
 * the equality operator, Describe and PrintTo work on that. TaskStatusField and ThreadIds read the
 * status file and the task directory on their own. Nothing is kept between calls, so a result is a
 * snapshot, and a thread that has gone gives false, policy -1 or an empty result.
 */
#include "proc_task.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

// For a thread that has ended the file does not open and the text is empty, so no ')' is found and
// false comes back with *stat untouched.
bool ReadTaskStat(pid_t pid, pid_t tid, TaskStat* stat) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold blanks; the fields
    // are counted from the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) {
        values.push_back(value);
    }
    // values[0] is field 3 (state): utime is field 14, stime 15, nice 19,
    // starttime 22, processor 39, rt_priority 40, policy 41.
    if (values.size() < 39) {
        // An index is the field number less 3, so policy (41) is values[38] and 39 values are the
        // fewest that hold it.
        return false;
    }
    stat->state = values[0][0];
    stat->cpuTicks = std::stoull(values[11]) + std::stoull(values[12]);
    stat->nice = std::stol(values[16]);
    stat->startTime = std::stoull(values[19]);
    stat->processor = std::stoi(values[36]);
    stat->rtPriority = std::stoi(values[37]);
    stat->policy = std::stoi(values[38]);
    return true;
}

bool operator==(const Priority& a, const Priority& b) {
    return a.policy == b.policy && a.rtPriority == b.rtPriority &&
           (a.policy != SCHED_OTHER || a.nice == b.nice);
}

std::string Describe(const Priority& priority) {
    switch (priority.policy) {
    case SCHED_OTHER:
        return "SCHED_OTHER nice " + std::to_string(priority.nice);
    case SCHED_FIFO:
        return "SCHED_FIFO " + std::to_string(priority.rtPriority);
    case SCHED_RR:
        return "SCHED_RR " + std::to_string(priority.rtPriority);
    default:
        return "policy " + std::to_string(priority.policy) + " priority " +
               std::to_string(priority.rtPriority) + " nice " + std::to_string(priority.nice);
    }
}

void PrintTo(const Priority& priority, std::ostream* out) {
    *out << Describe(priority);
}

Priority ThreadPriority(pid_t pid, pid_t tid) {
    TaskStat stat{};
    if (!ReadTaskStat(pid, tid, &stat)) {
        // The kernel's policies are not negative, so this differs from any priority that was read.
        return Priority{-1, 0, 0};
    }
    return Priority{stat.policy, stat.rtPriority, stat.nice};
}

std::string TaskStatusField(pid_t pid, pid_t tid, const std::string& field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(file, line);) {
        // Matching the colon too keeps "Cpus_allowed" from taking the line of "Cpus_allowed_list".
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            size_t start = line.find_first_not_of(" \t", field.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

std::vector<pid_t> ThreadIds(pid_t pid) {
    std::vector<pid_t> tids;
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return tids;
    }
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
            tids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
        }
    }
    closedir(dir);
    std::sort(tids.begin(), tids.end());
    // The main thread's id is the process id; put it first.
    for (size_t i = 0; i < tids.size(); ++i) {
        // Thread ids wrap around, so the main thread's need not be the lowest: with pid 9, {7, 9,
        // 12} becomes {9, 7, 12}.
        if (tids[i] == pid) {
            std::swap(tids[0], tids[i]);
        }
    }
    return tids;
}
