#include "guest_runs.h"

#include <sstream>

// The format, line by line:
//   machine <CPUs online> <real-time budget, µs>
//   refused <reason>                    (instead of the runs)
//   run <program> <workers> <arrived 0|1> <ms> <frozen 0|1>
//   output <n>, a line feed, n bytes, a line feed
//   errors <n>, the same
//   thread <tid> <processor> <rt_priority> <policy> <Cpus_allowed_list>   (each)
//   end
//   done
const char* const DoneRecord = "done\n";

std::string MachineRecord(const std::string& cpusOnline, long long rtBudgetUs) {
    return "machine " + cpusOnline + " " + std::to_string(rtBudgetUs) + "\n";
}

std::string RefusalRecord(const std::string& reason) {
    return "refused " + reason + "\n";
}

namespace {

std::string Block(const char* name, const std::string& text) {
    return std::string(name) + " " + std::to_string(text.size()) + "\n" + text + "\n";
}

struct Reader {
    const std::string& text;
    size_t at = 0;

    bool Line(std::string* line) {
        if (at >= text.size()) {
            return false;
        }
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        *line = text.substr(at, end - at);
        at = end + 1;
        return true;
    }

    // The n bytes after a "<name> <n>" line, and the line feed after them.
    bool Block(const char* name, std::string* block) {
        std::string line;
        if (!Line(&line)) {
            return false;
        }
        std::istringstream words(line);
        std::string word;
        size_t size = 0;
        if (!(words >> word >> size) || word != name || text.size() - at < size + 1 ||
            text[at + size] != '\n') {
            return false;
        }
        *block = text.substr(at, size);
        at += size + 1;
        return true;
    }
};

bool ReadRun(Reader* reader, const std::string& header, RunRecord* run) {
    std::istringstream words(header);
    std::string word;
    int arrived = 0;
    int frozen = 0;
    if (!(words >> word >> run->program >> run->workers >> arrived >> run->arrivedMs >> frozen)) {
        return false;
    }
    run->arrived = arrived != 0;
    run->frozen = frozen != 0;
    if (!reader->Block("output", &run->output) || !reader->Block("errors", &run->errors)) {
        return false;
    }
    for (std::string line; reader->Line(&line);) {
        if (line == "end") {
            return true;
        }
        std::istringstream fields(line);
        WorkerView view{};
        if (!(fields >> word >> view.tid >> view.processor >> view.rtPriority >> view.policy) ||
            word != "thread") {
            return false;
        }
        fields >> view.cpusAllowed;
        run->threads.push_back(view);
    }
    return false;
}

} // namespace

std::string RunRecordText(const RunRecord& run) {
    std::string text = "run " + run.program + " " + std::to_string(run.workers) + " " +
                       (run.arrived ? "1 " : "0 ") + std::to_string(run.arrivedMs) + " " +
                       (run.frozen ? "1" : "0") + "\n";
    text += Block("output", run.output);
    text += Block("errors", run.errors);
    for (const WorkerView& view : run.threads) {
        text += "thread " + std::to_string(view.tid) + " " + std::to_string(view.processor) + " " +
                std::to_string(view.rtPriority) + " " + std::to_string(view.policy) + " " +
                view.cpusAllowed + "\n";
    }
    return text + "end\n";
}

GuestRecord ReadGuestRecord(const std::string& text) {
    GuestRecord record;
    Reader reader{text};
    for (std::string line; reader.Line(&line);) {
        const size_t runStart = reader.at - line.size() - 1;
        if (line.rfind("machine ", 0) == 0) {
            record.machine = line.substr(8);
        } else if (line.rfind("refused ", 0) == 0) {
            record.refusal = line.substr(8);
        } else if (line.rfind("run ", 0) == 0) {
            RunRecord run;
            if (!ReadRun(&reader, line, &run)) {
                record.unreadable = "the record of a run is cut short or malformed at byte " +
                                    std::to_string(runStart);
                return record;
            }
            record.runs.push_back(run);
        } else if (line + "\n" == DoneRecord) {
            record.complete = true;
        } else {
            record.unreadable = "unexpected line at byte " + std::to_string(runStart) + ": " + line;
            return record;
        }
    }
    return record;
}
