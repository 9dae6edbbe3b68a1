// Running the real program for end-to-end tests: a child with its standard
// streams on pipes, inside a job object that kills it when the job's handle
// closes, so that its busy workers never outlive the test, even when an
// assertion fails or the test binary itself dies.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

struct DemoProcess {
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    HANDLE input = nullptr;  // the write end of the child's stdin
    HANDLE output = nullptr; // the read end of its stdout, until that breaks
    HANDLE errors = nullptr; // the read end of its stderr, until that breaks
    std::string outputText;  // all stdout read so far
    std::string errorText;   // all stderr read so far
};

// thread-demo.exe, found from this test binary's own location.
std::wstring DemoProgramPath();

// Starts the program in a job of its own. On failure nothing is left
// running and failure says why.
bool StartDemo(const std::wstring& program, DemoProcess* demo, std::string* failure);

bool WriteInput(DemoProcess* demo, const std::string& text);
void CloseInput(DemoProcess* demo);

// Reads stdout and stderr until done(outputText) holds, the program's
// streams close or the time is up. Returns whether done held.
bool ReadUntil(DemoProcess* demo, bool (*done)(const std::string&, const void*),
               const void* context, DWORD milliseconds);

// Reads what comes for the given time.
void ReadFor(DemoProcess* demo, DWORD milliseconds);

// Waits for the program to exit and for the ends of its streams, reading
// them meanwhile. False if it still runs after the time.
bool WaitForExit(DemoProcess* demo, DWORD milliseconds, DWORD* exitCode);

bool IsRunning(const DemoProcess* demo);

// Terminates the program, closes its job (which takes anything else in it
// along) and every handle. Safe to call twice.
void StopDemo(DemoProcess* demo);

// Stops the program when the test's scope ends, whatever the outcome.
struct DemoGuard {
    DemoProcess* demo;
    ~DemoGuard() { StopDemo(demo); }
};
