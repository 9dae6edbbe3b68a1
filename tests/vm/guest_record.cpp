/*
 * Writes the guest's record as text and parses it back into a GuestRecord. Single facts take one
 * line, while program output and logs go as blocks with their byte count in front, so their
 * content can't be mistaken for record lines. ReadGuestRecord walks the text once through a
 * Reader, whose position is shared by the line and block reads, and hands each run to ReadRun. The
 * writers and the parser agree on field and block order only by convention, so a change to one
 * needs the same change in the other.
 */
#include "guest_record.h"

#include <sstream>

// The format, line by line:
//   machine <CPUs online> <real-time budget: µs, or why it was not read>
//   fact <name> <text>                  (each; the text to the line's end)
//   refused <reason>                    (instead of the runs)
//   run <name> <workers> <arrived 0|1> <ms> <spun ms> <frozen 0|1> <exit code>
//   output <n>, a line feed, n bytes, a line feed
//   errors <n>, the same
//   notes <n>, the same
//   figures <n>, the same
//   thread <tid> <processor> <rt_priority> <policy> <nice> <Cpus_allowed_list>   (each)
//   end
//   kernel-log <n>, the same            (where the guest judges it)
//   done
const char* const DoneRecord = "done\n";

std::string MachineRecord(const std::string& cpusOnline, const std::string& rtBudget) {
    return "machine " + cpusOnline + " " + rtBudget + "\n";
}

// The text must hold no line feed: the parser would end the fact there and take the remainder for
// a line of its own.
std::string FactRecord(const KernelFact& fact) {
    return "fact " + fact.first + " " + fact.second + "\n";
}

std::string RefusalRecord(const std::string& reason) {
    return "refused " + reason + "\n";
}

namespace {

// The count is in bytes and leaves out the closing line feed: "ab\n" as output becomes "output
// 3\nab\n\n".
std::string Block(const char* name, const std::string& text) {
    return std::string(name) + " " + std::to_string(text.size()) + "\n" + text + "\n";
}

// Whether the line begins with the word and a space; the rest in *rest.
bool Starts(const std::string& line, const std::string& word, std::string* rest) {
    // The space is part of the match, so "run" doesn't accept a line beginning "runs".
    if (line.rfind(word + " ", 0) != 0) {
        return false;
    }
    *rest = line.substr(word.size() + 1);
    return true;
}

// Holds a reference, so the text must outlive the Reader. at is the offset of the next unread
// byte.
struct Reader {
    const std::string& text;
    size_t at = 0;

    bool Line(std::string* line) {
        if (at >= text.size()) {
            return false;
        }
        size_t end = text.find('\n', at);
        // The last line may lack its line feed, as in a record cut short; it is still returned,
        // and at then lies one past the end.
        if (end == std::string::npos) {
            end = text.size();
        }
        *line = text.substr(at, end - at);
        at = end + 1;
        return true;
    }

    // The n bytes after a "<name> <n>" line (already read), and the line
    // feed after them.
    bool BlockAfter(const std::string& header, const char* name, std::string* block) {
        std::istringstream words(header);
        std::string word;
        size_t size = 0;
        if (!(words >> word >> size) || word != name || text.size() - at < size + 1 ||
            text[at + size] != '\n') {
            return false;
        }
        *block = text.substr(at, size);
        // Steps over the bytes and their line feed: a block of 3 bytes starting at 10 leaves at on
        // 14.
        at += size + 1;
        return true;
    }

    bool Block(const char* name, std::string* block) {
        std::string line;
        return Line(&line) && BlockAfter(line, name, block);
    }
};

// The header line is already consumed, so the reader stands at the output block. True comes only
// at "end"; on false, *run may be partly filled and should be dropped.
bool ReadRun(Reader* reader, const std::string& header, RunRecord* run) {
    std::istringstream words(header);
    std::string word;
    int arrived = 0;
    int frozen = 0;
    // Fields are split at blanks, so a run's name can't contain one.
    if (!(words >> word >> run->name >> run->workers >> arrived >> run->arrivedMs >> run->spunMs >>
          frozen >> run->exitCode)) {
        return false;
    }
    run->arrived = arrived != 0;
    run->frozen = frozen != 0;
    // The || chain reads the blocks in the order RunRecordText writes them and stops at the first
    // failure.
    if (!reader->Block("output", &run->output) || !reader->Block("errors", &run->errors) ||
        !reader->Block("notes", &run->notes) || !reader->Block("figures", &run->figures)) {
        return false;
    }
    for (std::string line; reader->Line(&line);) {
        if (line == "end") {
            return true;
        }
        std::istringstream fields(line);
        WorkerView view{};
        if (!(fields >> word >> view.tid >> view.processor >> view.rtPriority >> view.policy >>
              view.nice) ||
            word != "thread") {
            return false;
        }
        // Not part of the check above, so a thread whose CPU list is empty is kept with an empty
        // cpusAllowed.
        fields >> view.cpusAllowed;
        run->threads.push_back(view);
    }
    // The text ran out before "end", so the run was cut short.
    return false;
}

} // namespace

// A run may begin "run login 7 1 850 30000 1 -1": 7 workers, arrived after 850 ms, spun 30000 ms,
// frozen, no exit code.
std::string RunRecordText(const RunRecord& run) {
    std::string text = "run " + run.name + " " + std::to_string(run.workers) + " " +
                       (run.arrived ? "1 " : "0 ") + std::to_string(run.arrivedMs) + " " +
                       std::to_string(run.spunMs) + " " + (run.frozen ? "1 " : "0 ") +
                       std::to_string(run.exitCode) + "\n";
    text += Block("output", run.output);
    text += Block("errors", run.errors);
    text += Block("notes", run.notes);
    text += Block("figures", run.figures);
    for (const WorkerView& view : run.threads) {
        text += "thread " + std::to_string(view.tid) + " " + std::to_string(view.processor) + " " +
                std::to_string(view.rtPriority) + " " + std::to_string(view.policy) + " " +
                std::to_string(view.nice) + " " + view.cpusAllowed + "\n";
    }
    return text + "end\n";
}

std::string KernelLogRecord(const std::string& log) {
    return Block("kernel-log", log);
}

// Stops at the first thing it can't read, says where in unreadable, and keeps all that was read
// before it. Empty text gives a record that is neither complete nor unreadable.
GuestRecord ReadGuestRecord(const std::string& text) {
    GuestRecord record;
    Reader reader{text};
    for (std::string line, rest; reader.Line(&line);) {
        // Taken before a run or block moves the reader on. A line of 12 bytes starting at 30
        // leaves at on 43, and 43 - 12 - 1 is 30 again.
        const size_t lineStart = reader.at - line.size() - 1;
        const std::string where = " at byte " + std::to_string(lineStart);
        if (Starts(line, "machine", &rest)) {
            record.machine = rest;
        } else if (Starts(line, "fact", &rest)) {
            // Only the first space separates, so the fact's text may contain more of them.
            const size_t space = rest.find(' ');
            record.facts.emplace_back(rest.substr(0, space),
                                      space == std::string::npos ? "" : rest.substr(space + 1));
        } else if (Starts(line, "refused", &rest)) {
            record.refusal = rest;
        } else if (Starts(line, "run", &rest)) {
            RunRecord run;
            if (!ReadRun(&reader, line, &run)) {
                record.unreadable = "the record of a run is cut short or malformed" + where;
                return record;
            }
            record.runs.push_back(run);
        } else if (Starts(line, "kernel-log", &rest)) {
            if (!reader.BlockAfter(line, "kernel-log", &record.kernelLog)) {
                record.unreadable = "the kernel's log is cut short" + where;
                return record;
            }
            // A flag of its own, because an empty log is a valid one and must differ from no log.
            record.hasKernelLog = true;
        } else if (line + "\n" == DoneRecord) {
            // Reading goes on after this line, so a record with stray text behind "done" is both
            // complete and unreadable.
            record.complete = true;
        } else {
            record.unreadable = "unexpected line" + where + ": " + line;
            return record;
        }
    }
    return record;
}

// The first fact of the name wins. A fact whose text is empty gives the same "" as a missing one.
std::string FactOf(const GuestRecord& record, const std::string& name) {
    for (const KernelFact& fact : record.facts) {
        if (fact.first == name) {
            return fact.second;
        }
    }
    return "";
}

std::string FieldWord(std::string text) {
    for (char& c : text) {
        // The whole || chain is the condition of the ?:. Each blank becomes its own underscore, so
        // two spaces give "__" and the length stays the same.
        c = c == ' ' || c == '\t' || c == '\n' ? '_' : c;
    }
    return text.empty() ? "-" : text;
}
