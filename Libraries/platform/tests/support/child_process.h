// Runs a program as a child process for the tests: no shell, standard output
// and standard error on one close-on-exec pipe, always reaped.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Starts argv[0] (its path) with argv, no shell: standard input from
// /dev/null, standard output and error on out_fd and err_fd, in folder when it
// is not empty, with env ("NAME=VALUE" entries) as its whole environment.
// The child's process id, or -1 when it could not be started.
pid_t SpawnProgram(const std::vector<std::string>& argv, std::vector<std::string> env, int out_fd,
                   int err_fd, const std::string& folder = "");

// The test's own environment as "NAME=VALUE" entries.
std::vector<std::string> CurrentEnvironment();

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess(); // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program's path; env entries "NAME=VALUE" are added to
    // the test's environment, each replacing the test's own value of that name.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    // Reads output until it holds text; false after timeout_ms.
    bool WaitForOutput(const std::string& text, int timeout_ms);
    // Reads the rest of the output and reaps the child; its exit code, or -1
    // (after killing it) when it did not end within timeout_ms.
    int Wait(int timeout_ms);
    void Signal(int signo) const;

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

private:
    bool ReadSome(int timeout_ms);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// Runs a program to its end; its exit code (-1 on timeout), output in *output.
int RunProgram(const std::vector<std::string>& argv, std::string* output,
               const std::vector<std::string>& env = {}, int timeout_ms = 20000);

// True when the process no longer runs (gone, or a zombie).
bool ProcessGone(pid_t pid);

// Polls the condition every few milliseconds; false after timeout_ms. The
// default deadline is generous: it only matters when the event never comes,
// and a loaded machine may take seconds to start a process or a thread.
bool WaitUntil(const std::function<bool()>& condition, int timeout_ms = 30000);
