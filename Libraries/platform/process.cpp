/*
 * Starts children with posix_spawn, collects their exit codes in the background and wraps
 * priorities and pipes in Windows-style calls. start_process and start_detached_process both go
 * through spawn_child, which hands a started child to the one Reaper. Here only the Reaper's
 * thread calls waitpid; process_has_ended and wait_for_process look at the results it stores under
 * its mutex, so they can be asked about the same child repeatedly. The pipe functions stand apart
 * from this, except that write_pipe, like spawn_child, first has SIGPIPE ignored.
 */
#include "platform/process.h"

#include "platform/wait.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

struct ClassNice {
    std::uint32_t priority_class;
    int nice;
};
// From the lowest priority to the highest.
constexpr ClassNice kClasses[] = {
    {IDLE_PRIORITY_CLASS, 19},  {BELOW_NORMAL_PRIORITY_CLASS, 10},
    {NORMAL_PRIORITY_CLASS, 0}, {ABOVE_NORMAL_PRIORITY_CLASS, -5},
    {HIGH_PRIORITY_CLASS, -10}, {REALTIME_PRIORITY_CLASS, -20},
};

// Reaps the children that start_process started, whether or not anybody
// waits for them. Its thread sleeps in poll() on a process descriptor per
// child (pidfd), so it wakes only when a child ends or one is added. Lives for
// the whole process (never destroyed, so that it outlives every static that
// might still start or wait for a child).
class Reaper {
public:
    // The first call creates the object, and the language makes that safe when several threads
    // call at once.
    static Reaper& instance() {
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    // Must follow a successful spawn. A child that ends before it is added is not lost: it stays a
    // zombie until waitpid collects it.
    void add(pid_t pid) {
        // Close-on-exec by the kernel's own rule. An unreaped child keeps its
        // id, so this cannot name another process even when it has ended.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        std::lock_guard<std::mutex> lock(mutex_);
        running_.push_back({pid, pidfd});
        // Without this, wait and ended would answer for the new child with the old one's exit
        // code.
        ended_.erase(pid); // an id used again
        // The thread starts with the first child and is held up at mutex_ until this call has
        // finished.
        if (!thread_started_) {
            std::thread([this] { run(); }).detach();
            thread_started_ = true;
        }
        // The thread may be asleep in poll on a list without the new child; the write wakes it to
        // build the list again.
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }

    // False covers a child still running as well as an id that was never added or has been
    // forgotten.
    bool ended(pid_t pid, int* exit_code) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = ended_.find(pid);
        if (it == ended_.end())
            return false;
        if (exit_code)
            *exit_code = it->second;
        return true;
    }

    // Returns false at once for an id that is neither running nor remembered, instead of sitting
    // out the timeout. No timeout value means "for ever": 0xFFFFFFFF is about 49.7 days.
    bool wait(pid_t pid, std::uint32_t timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto known = [&] {
            for (const Child& c : running_) {
                if (c.pid == pid)
                    return true;
            }
            return false;
        };
        // A child moves from running_ to ended_ under one hold of the lock, so this test cannot
        // catch it between the two. The second count tells an ended child from an unknown one.
        return done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return ended_.count(pid) != 0 || !known();
        }) && ended_.count(pid) != 0;
    }

private:
    struct Child {
        pid_t pid;
        int pidfd; // -1 when the kernel has no process descriptors: polled
    };
    // Ended children whose exit codes are remembered, oldest first dropped.
    static constexpr std::size_t kRemembered = 4096;

    // Non-blocking, because run reads it after every poll, even when only a child or the 5 ms
    // timeout woke it.
    Reaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // Each round builds the poll list under the lock, sleeps without it so that add and wait can
    // get in, then takes it again to collect children. The poll results are not examined; whatever
    // the reason for waking, all running children are checked.
    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            bool fallback = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
                for (const Child& c : running_) {
                    if (c.pidfd >= 0)
                        fds.push_back({c.pidfd, POLLIN, 0});
                    else
                        fallback = true;
                }
            }
            // Without a descriptor for some child, look again every few ms.
            ::poll(fds.data(), fds.size(), fallback ? 5 : -1);
            // Takes the counter back to zero; left above zero, it would make every later poll
            // return at once.
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);

            std::lock_guard<std::mutex> lock(mutex_);
            bool any = false;
            for (auto it = running_.begin(); it != running_.end();) {
                int status = 0;
                // Asks for this id and not for any child, so children started by other code keep
                // their exit status for whoever waits for them.
                const pid_t got = ::waitpid(it->pid, &status, WNOHANG);
                // ECHILD means the status can no longer be had, for example because something else
                // collected it. The child then counts as ended with code -1, or it would stay in
                // the list for good.
                if (got == it->pid || (got < 0 && errno == ECHILD)) {
                    // A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 128 + 9 =
                    // 137, as in a shell.
                    const int code = got < 0             ? -1
                                     : WIFEXITED(status) ? WEXITSTATUS(status)
                                                         : 128 + WTERMSIG(status);
                    remember(it->pid, code);
                    if (it->pidfd >= 0)
                        ::close(it->pidfd);
                    it = running_.erase(it);
                    any = true;
                } else {
                    ++it;
                }
            }
            if (any)
                done_.notify_all();
        }
    }

    // The caller holds mutex_. When the 4097th id goes in, the one at the front of order_ is
    // forgotten, which keeps the memory bounded in a long-lived process.
    void remember(pid_t pid, int code) {
        ended_[pid] = code;
        order_.push_back(pid);
        if (order_.size() > kRemembered) {
            ended_.erase(order_.front());
            order_.pop_front();
        }
    }

    // Guards running_, ended_, order_ and thread_started_. wake_fd_ is set once in the constructor
    // and may be read without it.
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Child> running_;
    std::map<pid_t, int> ended_;
    std::deque<pid_t> order_;
    int wake_fd_;
    bool thread_started_ = false;
};

// The setting holds for the whole process. It turns a write to a pipe without a reader into an
// EPIPE error instead of a fatal signal. Being done once, it does not override a handler installed
// later.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

} // namespace

// Only the exact class values in the table are accepted; on false, `nice` is left as it was.
bool nice_of_priority_class(std::uint32_t priority_class, int& nice) {
    for (const ClassNice& c : kClasses) {
        if (c.priority_class == priority_class) {
            nice = c.nice;
            return true;
        }
    }
    return false;
}

// The last row whose nice value is not below the given one wins, so values in between round
// towards the lower priority: 5 gives BELOW_NORMAL and -7 gives ABOVE_NORMAL. This depends on the
// order of kClasses.
std::uint32_t priority_class_of_nice(int nice) {
    std::uint32_t result = IDLE_PRIORITY_CLASS;
    for (const ClassNice& c : kClasses) {
        if (nice <= c.nice)
            result = c.priority_class;
    }
    return result;
}

// Descriptors already held in `pipe` are overwritten, not closed, so the caller closes them first.
WinError create_pipe(PipeEnds& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        pipe = {};
        return FromErrno(errno);
    }
    pipe.read = fds[0];
    pipe.write = fds[1];
    return winerr::Success;
}

// Setting -1 makes a second call harmless, where closing the old number again could hit a
// descriptor opened since.
void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

namespace {

// How spawn_child starts a child.
struct ChildSpawn {
    explicit ChildSpawn(const std::vector<std::string>& program) : arguments(program) {}

    // A reference to the caller's list, which must outlive this object.
    const std::vector<std::string>& arguments;
    int stdin_fd = -1;  // -1: /dev/null
    int stdout_fd = -1; // -1: /dev/null
    std::string directory;
    bool own_session = false;
    bool search_path = false;
};

// Starts the child with its standard input and output as asked, standard
// error on /dev/null and no other descriptor of ours, default signal handling
// and nothing blocked (whatever this process ignores, as SIGPIPE, or blocks),
// and hands it to the reaper. 0 or the errno value.
int spawn_child(const ChildSpawn& spawn, pid_t& child) {
    ignore_sigpipe();
    std::vector<char*> argv;
    for (const std::string& a : spawn.arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return rc;
    if (const int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    // The actions run in the child in the order they are added. The dup2 calls must come before
    // the closing from 3 upwards, which would take their sources away. The copies made by dup2 do
    // not carry close-on-exec, so they stay open in the new program.
    if (spawn.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, spawn.stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spawn.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, spawn.stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors this process inherited without close-on-exec stop here too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // This happens before the program is executed, so a relative program path is looked up from
    // the new folder.
    if (!spawn.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, spawn.directory.c_str());

    // Ignored and blocked signals stay so across exec, while handlers fall back to the default by
    // themselves. A child that inherited an ignored SIGPIPE would not stop when its reader goes
    // away.
    sigset_t defaults;
    sigset_t mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                        (spawn.own_session ? POSIX_SPAWN_SETSID : 0));

    // These calls return the error number itself rather than setting errno.
    const int rc = spawn.search_path
                       ? ::posix_spawnp(&child, argv[0], &actions, &attr, argv.data(), environ)
                       : ::posix_spawn(&child, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0)
        Reaper::instance().add(child);
    return rc;
}

} // namespace

WinError start_process(const ProcessStart& start, std::uint32_t& pid) {
    pid = 0;
    int nice = 0;
    if (start.arguments.empty() || start.arguments[0].empty() ||
        !nice_of_priority_class(start.priority_class, nice))
        return winerr::InvalidParameter;
    ChildSpawn spawn(start.arguments);
    spawn.stdin_fd = start.stdin_fd;
    spawn.stdout_fd = start.stdout_fd;
    // A bare name such as "sort" is looked up in PATH; "./sort" is used as it stands.
    spawn.search_path = start.arguments[0].find('/') == std::string::npos;
    pid_t child = 0;
    if (const int rc = spawn_child(spawn, child); rc != 0)
        return FromErrno(rc);
    pid = static_cast<std::uint32_t>(child);
    // The child inherits this process's nice value, so a call is needed only when the two differ.
    // A refused change is not reported: the child is already running and keeps the inherited
    // value.
    if (nice != ::getpriority(PRIO_PROCESS, 0))
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(child), nice);
    return winerr::Success;
}

// The result comes back twice, as the return value and in errno. Unlike start_process it does not
// search PATH and leaves the priority as inherited.
WinError start_detached_process(const std::vector<std::string>& arguments,
                                const std::string& directory, std::uint32_t* pid) {
    if (pid != nullptr)
        *pid = 0;
    if (arguments.empty() || arguments[0].empty()) {
        errno = EINVAL;
        return winerr::InvalidParameter;
    }
    ChildSpawn spawn(arguments);
    spawn.directory = directory;
    spawn.own_session = true;
    pid_t child = 0;
    if (const int rc = spawn_child(spawn, child); rc != 0) {
        errno = rc;
        return FromErrno(rc);
    }
    if (pid != nullptr)
        *pid = static_cast<std::uint32_t>(child);
    return winerr::Success;
}

bool process_has_ended(std::uint32_t pid, int* exit_code) {
    return Reaper::instance().ended(static_cast<pid_t>(pid), exit_code);
}

bool wait_for_process(std::uint32_t pid, std::uint32_t timeout_ms) {
    return Reaper::instance().wait(static_cast<pid_t>(pid), timeout_ms);
}

std::uint32_t get_priority_class(std::uint32_t pid) {
    // -1 is also a valid nice value, so only errno, cleared beforehand, can tell it from a
    // failure.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (nice == -1 && errno != 0)
        return 0;
    return priority_class_of_nice(nice);
}

WinError set_priority_class(std::uint32_t pid, std::uint32_t priority_class) {
    int nice = 0;
    if (!nice_of_priority_class(priority_class, nice))
        return winerr::InvalidParameter;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0)
        return errno == EPERM ? winerr::AccessDenied : FromErrno(errno);
    return winerr::Success;
}

// Waiting bytes are looked for before the hang-up, so that what a writer left behind can be read
// before BrokenPipe is reported. Success with 0 available means empty for now.
WinError peek_pipe(int fd, std::uint32_t& available) {
    available = 0;
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0)
        return FromErrno(errno);
    if (count > 0) {
        available = static_cast<std::uint32_t>(count);
        return winerr::Success;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0)
        return errno == EINTR ? winerr::Success : FromErrno(errno);
    if ((p.revents & (POLLHUP | POLLERR)) != 0) {
        // Bytes may have arrived between the two looks; they still count.
        if (::ioctl(fd, FIONREAD, &count) == 0 && count > 0) {
            available = static_cast<std::uint32_t>(count);
            return winerr::Success;
        }
        return winerr::BrokenPipe;
    }
    return winerr::Success;
}

bool wait_pipe_readable(int fd, std::uint32_t timeout_ms) {
    // A descriptor that cannot be waited on counts as ready: the read that
    // follows reports it.
    const int handles[] = {fd};
    return wait_for_any(handles, timeout_ms) != kWaitTimeout;
}

// Makes one successful read, which may bring fewer bytes than asked for; a caller needing an exact
// amount has to repeat it.
WinError read_pipe(int fd, void* data, std::size_t size, std::size_t& read) {
    read = 0;
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return FromErrno(errno);
        // Zero bytes for a non-empty buffer means that all writers have closed; for a size of 0 it
        // means nothing and counts as success.
        if (n == 0 && size > 0)
            return winerr::BrokenPipe;
        read = static_cast<std::size_t>(n);
        return winerr::Success;
    }
}

// Goes on after partial writes until everything is out. After a failure `written` still tells how
// many bytes went before it.
WinError write_pipe(int fd, const void* data, std::size_t size, std::size_t& written) {
    ignore_sigpipe();
    written = 0;
    const auto* p = static_cast<const char*>(data);
    while (written < size) {
        const ssize_t n = ::write(fd, p + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EPIPE ? winerr::BrokenPipe : FromErrno(errno);
        written += static_cast<std::size_t>(n);
    }
    return winerr::Success;
}

} // namespace platform
