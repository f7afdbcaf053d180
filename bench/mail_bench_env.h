// What the mail sender's benchmarks share: their Python peers started with the
// system's interpreter, and the daemon's log lines kept out of the measure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// Starts a program with its standard output on a pipe, whose reading end is
// put in output; the pid, or -1.
inline pid_t SpawnReading(std::vector<std::string> args, int& output) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    output = pipe_fds[0];
    return spawned == 0 ? pid : -1;
}

// Runs a Python script (below the source folder) to its end; the seconds it
// printed, or -1 when it failed.
inline double RunPythonSeconds(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(MEROVANE_SOURCE_DIR) + script};
    argv.insert(argv.end(), args.begin(), args.end());
    int output = -1;
    const pid_t pid = SpawnReading(argv, output);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(output, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(output);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || status != 0 || text.empty())
        return -1;
    return std::strtod(text.c_str(), nullptr);
}

// Standard output goes to /dev/null while it lives: the daemon's log lines
// ("QZMail: Attaching ...") are not part of the measure.
class QuietOutput {
public:
    QuietOutput() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietOutput() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};
