#include "demo_process.h"

#include <algorithm>
#include <string>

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

bool Failed(std::string* failure, const char* what) {
    *failure = std::string(what) + " failed with error " + std::to_string(GetLastError());
    return false;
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

bool Pump(DemoProcess* demo) {
    bool output = Drain(&demo->output, &demo->outputText);
    bool errors = Drain(&demo->errors, &demo->errorText);
    return output || errors;
}

bool StreamsEnded(const DemoProcess* demo) {
    return demo->output == nullptr && demo->errors == nullptr;
}

} // namespace

std::wstring DemoProgramPath() {
    wchar_t self[32768];
    DWORD length = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
    if (length == 0 || length >= sizeof self / sizeof self[0]) {
        return L"";
    }
    std::wstring path(self, length);
    path.resize(path.find_last_of(L"\\/") + 1);
    // The build gives the program's place relative to this binary's, in
    // UTF-8 with forward slashes.
    const std::string relative = THREAD_DEMO_FROM_TEST_BINARY;
    std::wstring wide(relative.size(), L'\0');
    int converted =
        MultiByteToWideChar(CP_UTF8, 0, relative.data(), static_cast<int>(relative.size()),
                            wide.data(), static_cast<int>(wide.size()));
    wide.resize(static_cast<size_t>(std::max(converted, 0)));
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    path += wide;
    wchar_t full[32768];
    DWORD fullLength = GetFullPathNameW(path.c_str(), sizeof full / sizeof full[0], full, nullptr);
    if (fullLength == 0 || fullLength >= sizeof full / sizeof full[0]) {
        return path;
    }
    return std::wstring(full, fullLength);
}

bool StartDemo(const std::wstring& program, DemoProcess* demo, std::string* failure) {
    demo->job = CreateJobObjectW(nullptr, nullptr);
    if (demo->job == nullptr) {
        return Failed(failure, "CreateJobObject");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(demo->job, JobObjectExtendedLimitInformation, &limits,
                                 static_cast<DWORD>(sizeof limits))) {
        Failed(failure, "SetInformationJobObject");
        StopDemo(demo);
        return false;
    }

    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    HANDLE childErrors = nullptr;
    if (!MakePipe(&demo->input, &childInput, true) ||
        !MakePipe(&demo->output, &childOutput, false) ||
        !MakePipe(&demo->errors, &childErrors, false)) {
        Failed(failure, "CreatePipe");
        Close(&childInput);
        Close(&childOutput);
        Close(&childErrors);
        StopDemo(demo);
        return false;
    }

    STARTUPINFOW startup{};
    startup.cb = static_cast<DWORD>(sizeof startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = childErrors;
    PROCESS_INFORMATION started{};
    std::wstring commandLine = L"\"" + program + L"\"";
    // Suspended until it is in the job, so that no worker can run outside.
    BOOL created =
        CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started);
    if (!created) {
        Failed(failure, "CreateProcess");
    }
    // The child has its own copies now; ours would keep the pipes open.
    Close(&childInput);
    Close(&childOutput);
    Close(&childErrors);
    if (!created) {
        StopDemo(demo);
        return false;
    }
    demo->process = started.hProcess;
    bool running = false;
    if (!AssignProcessToJobObject(demo->job, demo->process)) {
        Failed(failure, "AssignProcessToJobObject");
    } else if (ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
        Failed(failure, "ResumeThread");
    } else {
        running = true;
    }
    CloseHandle(started.hThread);
    if (!running) {
        StopDemo(demo);
    }
    return running;
}

bool WriteInput(DemoProcess* demo, const std::string& text) {
    size_t written = 0;
    while (demo->input != nullptr && written < text.size()) {
        DWORD wrote = 0;
        if (!WriteFile(demo->input, text.data() + written,
                       static_cast<DWORD>(text.size() - written), &wrote, nullptr)) {
            return false;
        }
        written += wrote;
    }
    return written == text.size();
}

void CloseInput(DemoProcess* demo) {
    Close(&demo->input);
}

bool ReadUntil(DemoProcess* demo, bool (*done)(const std::string&, const void*),
               const void* context, DWORD milliseconds) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        bool got = Pump(demo);
        if (done(demo->outputText, context)) {
            return true;
        }
        if (StreamsEnded(demo) || GetTickCount64() >= deadline) {
            return false;
        }
        if (!got) {
            Sleep(PollMilliseconds);
        }
    }
}

void ReadFor(DemoProcess* demo, DWORD milliseconds) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    while (GetTickCount64() < deadline) {
        if (!Pump(demo)) {
            Sleep(PollMilliseconds);
        }
    }
}

bool WaitForExit(DemoProcess* demo, DWORD milliseconds, DWORD* exitCode) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        bool got = Pump(demo);
        if (!IsRunning(demo) && StreamsEnded(demo)) {
            return demo->process != nullptr && GetExitCodeProcess(demo->process, exitCode) != 0;
        }
        if (GetTickCount64() >= deadline) {
            return false;
        }
        if (!got) {
            Sleep(PollMilliseconds);
        }
    }
}

bool IsRunning(const DemoProcess* demo) {
    return demo->process != nullptr && WaitForSingleObject(demo->process, 0) == WAIT_TIMEOUT;
}

void StopDemo(DemoProcess* demo) {
    if (demo->process != nullptr) {
        TerminateProcess(demo->process, 1);
        WaitForSingleObject(demo->process, 10000);
        Close(&demo->process);
    }
    // Even if the wait above ran out, closing the job ends what is in it.
    Close(&demo->job);
    Close(&demo->input);
    Close(&demo->output);
    Close(&demo->errors);
}
