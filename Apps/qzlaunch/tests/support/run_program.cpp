/*
 * Starts a program with an edited environment and gathers its standard output and error through
 * two pipes until both reach end of file or time runs out. One poll loop drains both, so a child
 * that fills one pipe does not block while the other is read. The child is then waited for, after
 * a SIGKILL on timeout.
 */
#include "support/run_program.h"

#include "support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& folder,
                         const std::map<std::string, std::optional<std::string>>& env,
                         int timeout_ms) {
    ProgramResult result;
    std::vector<std::string> env_strings;
    // Names listed in `env` are dropped here, so a new value never stands beside the old one and a
    // nullopt name stays absent.
    for (const std::string& entry : CurrentEnvironment()) {
        const std::string name = entry.substr(0, entry.find('='));
        if (env.count(name) == 0)
            env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value)
            env_strings.push_back(name + "=" + *value);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    // The parent's write ends are closed right after the start: a read end reports end of file
    // only once no writer is left.
    const pid_t pid = SpawnProgram(argv, std::move(env_strings), out[1], err[1], folder);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    bool timed_out = false;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Whole milliseconds: less than 1 ms left counts as 0 and ends the wait.
        if (left <= 0) {
            timed_out = true;
            break;
        }
        const int n = ::poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores a negative descriptor and the cleanup below skips it, so each pipe
                // is closed once.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    if (timed_out)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal keeps the result's -1.
    if (!timed_out && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}
