// The end-to-end contract on Windows: the child's standard streams on
// pipes, inside a job object that kills it when the job's handle closes,
// so that its busy workers never outlive the test, even when an assertion
// fails or the test binary itself dies.

#include "child_runner.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <string>

struct ChildHandles {
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    HANDLE input = nullptr;  // the write end of the child's stdin
    HANDLE output = nullptr; // the read end of its stdout, until that breaks
    HANDLE errors = nullptr; // the read end of its stderr, until that breaks
};

namespace {

// Pipes hold what the program writes, and the program never waits on us,
// so polling at this pace loses nothing and keeps the waits short.
constexpr DWORD PollMilliseconds = 5;

void Close(HANDLE* handle) {
    if (*handle != nullptr) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
}

bool Failed(ChildProcess* child, const char* what) {
    child->errorText += std::string(what) + " failed with error " + std::to_string(GetLastError());
    return false;
}

std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    int converted = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        wide.data(), static_cast<int>(wide.size()));
    wide.resize(static_cast<size_t>(std::max(converted, 0)));
    return wide;
}

std::string Narrow(const std::wstring& wide) {
    int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
    return text;
}

// A command line that the C runtime splits back into the same words: each
// in quotes, with the quotes and the backslashes before them escaped.
std::wstring CommandLine(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const std::string& arg : argv) {
        if (!line.empty()) {
            line += L' ';
        }
        line += L'"';
        size_t backslashes = 0;
        for (wchar_t c : Wide(arg)) {
            if (c == L'\\') {
                ++backslashes;
            } else {
                line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
                backslashes = 0;
            }
            line += c;
        }
        line.append(2 * backslashes, L'\\');
        line += L'"';
    }
    return line;
}

// A pipe whose child end is inherited and whose end of ours is not, so the
// child never holds our end open (the pipe could then never break).
bool MakePipe(HANDLE* ours, HANDLE* childs, bool childReads) {
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = static_cast<DWORD>(sizeof inheritable);
    inheritable.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        return false;
    }
    *ours = childReads ? writeEnd : readEnd;
    *childs = childReads ? readEnd : writeEnd;
    return SetHandleInformation(*ours, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Moves what the pipe holds into text, and closes the pipe once it has
// broken, that is once the child's end is gone and nothing is left in it.
// Returns whether anything was read.
bool Drain(HANDLE* pipe, std::string* text) {
    if (*pipe == nullptr) {
        return false;
    }
    DWORD available = 0;
    if (!PeekNamedPipe(*pipe, nullptr, 0, nullptr, &available, nullptr)) {
        Close(pipe);
        return false;
    }
    if (available == 0) {
        return false;
    }
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(*pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) {
        Close(pipe);
        return false;
    }
    text->append(buffer, got);
    return got > 0;
}

bool Pump(ChildProcess* child) {
    bool output = Drain(&child->handles->output, &child->outputText);
    bool errors = Drain(&child->handles->errors, &child->errorText);
    return output || errors;
}

bool StreamsEnded(const ChildProcess* child) {
    return child->handles == nullptr ||
           (child->handles->output == nullptr && child->handles->errors == nullptr);
}

// Takes the exit code once the process has ended.
void Reap(ChildProcess* child) {
    DWORD code = 0;
    if (!child->exited && child->handles != nullptr && child->handles->process != nullptr &&
        WaitForSingleObject(child->handles->process, 0) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(child->handles->process, &code)) {
        child->exited = true;
        child->exitCode = static_cast<int>(code);
    }
}

} // namespace

std::vector<std::string> ProgramCommand(std::vector<std::string> wrapper) {
    wchar_t self[32768];
    DWORD length = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
    std::wstring path(self, length < sizeof self / sizeof self[0] ? length : 0);
    path.resize(path.find_last_of(L"\\/") + 1);
    // The build gives the program's place relative to this binary's, in
    // UTF-8 with forward slashes: the same under wine (where the build's
    // paths live on drive Z:) as on Windows.
    std::wstring relative = Wide(THREAD_DEMO_FROM_TEST_BINARY);
    std::replace(relative.begin(), relative.end(), L'/', L'\\');
    path += relative;
    wchar_t full[32768];
    DWORD fullLength = GetFullPathNameW(path.c_str(), sizeof full / sizeof full[0], full, nullptr);
    if (fullLength != 0 && fullLength < sizeof full / sizeof full[0]) {
        path.assign(full, fullLength);
    }
    wrapper.push_back(Narrow(path));
    return wrapper;
}

bool StartChild(const std::vector<std::string>& argv, ChildProcess* child,
                const ChildOptions& options) {
    if (argv.empty() || options.pipeSize != 0 || options.ownSession ||
        options.outputFault != StreamFault::None || options.outputNonBlocking ||
        options.ignoreSigpipe || options.inputFault != StreamFault::None ||
        !options.inputFile.empty()) {
        child->errorText = "no such start on Windows";
        return false;
    }
    child->handles = new ChildHandles;
    ChildHandles* h = child->handles;
    h->job = CreateJobObjectW(nullptr, nullptr);
    if (h->job == nullptr) {
        Failed(child, "CreateJobObject");
        StopChild(child);
        return false;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(h->job, JobObjectExtendedLimitInformation, &limits,
                                 static_cast<DWORD>(sizeof limits))) {
        Failed(child, "SetInformationJobObject");
        StopChild(child);
        return false;
    }

    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    HANDLE childErrors = nullptr;
    const bool toFile = !options.outputFile.empty();
    if (toFile) {
        // Under wine a host's device is a file too: Z:\dev\full.
        SECURITY_ATTRIBUTES inheritable{};
        inheritable.nLength = static_cast<DWORD>(sizeof inheritable);
        inheritable.bInheritHandle = TRUE;
        childOutput = CreateFileW(Wide(options.outputFile).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (childOutput == INVALID_HANDLE_VALUE) {
            childOutput = nullptr;
            Failed(child, ("CreateFile of " + options.outputFile).c_str());
            StopChild(child);
            return false;
        }
    }
    if (!MakePipe(&h->input, &childInput, true) ||
        (!toFile && !MakePipe(&h->output, &childOutput, false)) ||
        !MakePipe(&h->errors, &childErrors, false)) {
        Failed(child, "CreatePipe");
        Close(&childInput);
        Close(&childOutput);
        Close(&childErrors);
        StopChild(child);
        return false;
    }

    STARTUPINFOW startup{};
    startup.cb = static_cast<DWORD>(sizeof startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = childErrors;
    PROCESS_INFORMATION started{};
    const std::wstring program = Wide(argv[0]);
    std::wstring commandLine = CommandLine(argv);
    // Suspended until it is in the job, so that no worker can run outside.
    BOOL created =
        CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started);
    if (!created) {
        Failed(child, "CreateProcess");
    }
    // The child has its own copies now; ours would keep the pipes open.
    Close(&childInput);
    Close(&childOutput);
    Close(&childErrors);
    if (!created) {
        StopChild(child);
        return false;
    }
    h->process = started.hProcess;
    child->pid = static_cast<long>(started.dwProcessId);
    bool running = false;
    if (!AssignProcessToJobObject(h->job, h->process)) {
        Failed(child, "AssignProcessToJobObject");
    } else if (options.processAffinity != 0 &&
               !SetProcessAffinityMask(h->process,
                                       static_cast<DWORD_PTR>(options.processAffinity))) {
        Failed(child, "SetProcessAffinityMask");
    } else if (ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
        Failed(child, "ResumeThread");
    } else {
        running = true;
    }
    CloseHandle(started.hThread);
    if (!running) {
        StopChild(child);
    }
    return running;
}

bool WriteInput(ChildProcess* child, const std::string& text) {
    size_t written = 0;
    while (child->handles != nullptr && child->handles->input != nullptr && written < text.size()) {
        DWORD wrote = 0;
        if (!WriteFile(child->handles->input, text.data() + written,
                       static_cast<DWORD>(text.size() - written), &wrote, nullptr)) {
            return false;
        }
        written += wrote;
    }
    return written == text.size();
}

void CloseInput(ChildProcess* child) {
    if (child->handles != nullptr) {
        Close(&child->handles->input);
    }
}

bool ReadUntil(ChildProcess* child, const OutputDone& done, int timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        bool got = Pump(child);
        if (done(child->outputText)) {
            return true;
        }
        if (StreamsEnded(child) || GetTickCount64() >= deadline) {
            return false;
        }
        if (!got) {
            Sleep(PollMilliseconds);
        }
    }
}

void ReadFor(ChildProcess* child, int timeMs) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeMs);
    while (GetTickCount64() < deadline) {
        if (!Pump(child)) {
            Sleep(PollMilliseconds);
        }
    }
}

bool WaitForExit(ChildProcess* child, int timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        bool got = Pump(child);
        Reap(child);
        if (child->exited && StreamsEnded(child)) {
            return true;
        }
        if (GetTickCount64() >= deadline) {
            return false;
        }
        if (!got) {
            Sleep(PollMilliseconds);
        }
    }
}

bool IsRunning(ChildProcess* child) {
    Reap(child);
    return child->handles != nullptr && child->handles->process != nullptr && !child->exited;
}

void StopChild(ChildProcess* child) {
    ChildHandles* h = child->handles;
    if (h == nullptr) {
        return;
    }
    if (h->process != nullptr) {
        TerminateProcess(h->process, 1);
        WaitForSingleObject(h->process, 10000);
        Close(&h->process);
    }
    // Even if the wait above ran out, closing the job ends what is in it.
    Close(&h->job);
    Close(&h->input);
    Close(&h->output);
    Close(&h->errors);
    delete h;
    child->handles = nullptr;
}
