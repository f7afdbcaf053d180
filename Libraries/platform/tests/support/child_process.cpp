/*
 * Starts programs with posix_spawn and follows them through a pipe and their process id. Start
 * leaves the pipe's read end in out_ and the child in pid_; ReadSome moves what arrives into
 * output_, and both WaitForOutput and Wait are built on it. A value of -1 in either field means
 * that there is nothing left to close or to reap. Deadlines use the steady clock, so a change of
 * the system time does not shift them.
 */
#include "support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

ChildProcess::~ChildProcess() {
    // The guard matters because kill with -1 would signal every process the test may signal. The
    // kill comes first so that the blocking waitpid is sure to end.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0)
        ::close(out_);
}

pid_t SpawnProgram(const std::vector<std::string>& argv, std::vector<std::string> env, int out_fd,
                   int err_fd, const std::string& folder) {
    // envp and argp point into the strings of env and args, so neither vector may change between
    // here and the spawn.
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copy, so the child keeps 1 and 2 while the pipe's own
    // descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e)
        entries.emplace_back(*e);
    return entries;
}

bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> env_strings = CurrentEnvironment();
    for (const auto& extra : env) {
        // An entry replaces one of the same name (getenv finds the first).
        const std::string name = extra.substr(0, extra.find('=') + 1);
        // The name compared includes its "=", so a new "PATH=" entry leaves "PATHEXT=" alone.
        std::erase_if(env_strings,
                      [&](const std::string& entry) { return entry.rfind(name, 0) == 0; });
        env_strings.push_back(extra);
    }
    // The parent's copy of the write end is closed right after the spawn; while it stayed open,
    // reading would never reach the end of the output.
    pid_ = SpawnProgram(argv, std::move(env_strings), fds[1], fds[1]);
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return false;
    }
    out_ = fds[0];
    return true;
}

// False means either that nothing came in time or that the output is over; only the latter sets
// out_ to -1, which is how callers tell them apart.
bool ChildProcess::ReadSome(int timeout_ms) {
    if (out_ < 0)
        return false;
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Searches everything read so far, so a text split between two reads is found, and one that
    // arrived earlier succeeds at once.
    while (output_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || out_ < 0)
            return false;
        ReadSome(static_cast<int>(left));
    }
    return true;
}

int ChildProcess::Wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Drains the pipe before reaping, since a child blocked on a full pipe would never exit. A
    // grandchild that keeps the pipe open holds this loop until the deadline.
    while (out_ >= 0 && std::chrono::steady_clock::now() < deadline)
        ReadSome(50);
    for (;;) {
        int status = 0;
        // Asked before the deadline is checked, so a child that has already ended still gives its
        // own code even if draining used up the time.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::Signal(int signo) const {
    if (pid_ > 0)
        ::kill(pid_, signo);
}

int RunProgram(const std::vector<std::string>& argv, std::string* output,
               const std::vector<std::string>& env, int timeout_ms) {
    ChildProcess child;
    if (!child.Start(argv, env))
        return -1;
    const int code = child.Wait(timeout_ms);
    // After a timeout the output read so far is still handed over; after a failed start *output is
    // left untouched.
    if (output != nullptr)
        *output = child.output();
    return code;
}

bool ProcessGone(pid_t pid) {
    // Signal 0 only tests for existence. A failure other than ESRCH, such as EPERM, means that the
    // process is still there.
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    // A zombie is gone once every thread has ended (the leader turns zombie
    // before the other threads of a killed process have closed its files).
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool zombie = false;
    bool one_thread = false;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0)
            zombie = line.find('Z') != std::string::npos;
        else if (line.rfind("Threads:", 0) == 0)
            one_thread = line.find_first_not_of(" \t", 8) != std::string::npos &&
                         line.substr(line.find_first_not_of(" \t", 8)) == "1";
    }
    return zombie && one_thread;
}

bool WaitUntil(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
