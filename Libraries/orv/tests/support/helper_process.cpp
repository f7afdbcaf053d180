/*
 * Runs a helper program with pipes on its standard input and output and trades newline-ended lines
 * with it. Sending writes a whole line; receiving cuts the first line out of buffered_, which is
 * refilled from the pipe as needed, so text past the first newline waits for the next call. A
 * separate probe asks the system whether a byte of a file is locked.
 */
#include "support/helper_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace orvtest {

HelperProcess::HelperProcess(const std::string& program) {
    // This holds for the whole process: a write to a helper that has ended fails with EPIPE, Send
    // gives up quietly, and the loss shows as a missing reply.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the helper, which otherwise would hold its
    // own input open and never see its end. The copies dup2 makes on 0 and 1 do not carry the
    // flag.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = std::string(MEROVANE_TEST_HELPER_DIR) + "/" + program;
    std::vector<char*> argv = {path.data(), nullptr};
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // While the parent held this write end, reading would never report the end of the stream after
    // the helper exits.
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (rc != 0) {
        close(toChild_);
        close(fromChild_);
        throw std::runtime_error("cannot start " + path);
    }
}

HelperProcess::~HelperProcess() {
    Send("quit");
    close(toChild_);
    close(fromChild_);
    // A helper still blocked in a lock wait (a failed test) cannot read "quit":
    // after a grace period it is killed, so the test program never hangs here.
    int status = 0;
    for (int i = 0; i < 5000; ++i) {
        // Nonzero covers both a reaped child and a waitpid error; 0 means it still runs.
        if (waitpid(pid_, &status, WNOHANG) != 0) return;
        usleep(1000);
    }
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void HelperProcess::Send(const std::string& line) {
    std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(toChild_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool HelperProcess::FillFor(std::chrono::milliseconds timeout) {
    pollfd p{fromChild_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc <= 0) return false;
    char buf[4096];
    ssize_t n = read(fromChild_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> HelperProcess::Reply(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t nl = buffered_.find('\n');
        // With "ok\nne" buffered, this returns "ok" and keeps "ne" until the rest of that line
        // arrives.
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() < 0 || !FillFor(left)) return std::nullopt;
    }
}

bool HelperProcess::ReplyWaiting() {
    // A zero timeout takes in what the pipe already holds without blocking.
    while (FillFor(std::chrono::milliseconds(0))) {
    }
    return buffered_.find('\n') != std::string::npos;
}

std::string HelperProcess::Command(const std::string& line) {
    Send(line);
    return Reply().value_or("");
}

bool ByteLockedByOther(const std::string& path, unsigned long long offset) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl{};
    // A write lock conflicts with shared and exclusive locks alike, so asking for one finds
    // either. The system sets l_type to F_UNLCK when nothing conflicts.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = 1;
    bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return locked;
}

} // namespace orvtest
