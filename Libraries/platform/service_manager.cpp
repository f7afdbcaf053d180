/*
 * Keeps installed services as files in one folder and starts, queries and controls their programs.
 * A service is four files sharing its name: .conf for the configuration, .status for the last
 * report, .live for the lock that marks a running program, and .ctl for the control socket.
 * Requests first turn the given name into its installed spelling and sweep away a finished
 * deletion, then work from the configuration read. Create, Delete and Start do this under the
 * folder's .lock file, while queries and controls take no such lock. Start hands the .live lock to
 * the new program and waits until that program reports its own pid in .status.
 */
#include "platform/service_manager.h"

#include "platform/state_files.h"
#include "platform/window_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// The first descriptor after standard input, output and error, which Start points at /dev/null.
constexpr int kChildLockFd = 3;

// Reaps a started program in the background, so that no zombie is left
// behind while the starter lives on.
void ReapLater(pid_t pid) {
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

const char* ServiceStateName(std::uint32_t state) {
    switch (state) {
    case SERVICE_STOPPED:
        return "STOPPED";
    case SERVICE_START_PENDING:
        return "START_PENDING";
    case SERVICE_STOP_PENDING:
        return "STOP_PENDING";
    case SERVICE_RUNNING:
        return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
        return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
        return "PAUSE_PENDING";
    case SERVICE_PAUSED:
        return "PAUSED";
    default:
        return "UNKNOWN";
    }
}

ServiceManager::ServiceManager(std::string root) : root_(std::move(root)) {}

ServiceManager::ServiceManager() : ServiceManager(state::SystemRoot()) {}

std::string ServiceManager::ServicesFolder(const std::string& root) {
    return root + "/services";
}

std::string ServiceManager::ServiceFile(const std::string& root, const std::string& name,
                                        const char* suffix) {
    return ServicesFolder(root) + "/" + name + suffix;
}

// Writes one line of eight numbers in the order ParseStatus reads them. State 1, type 16 and pid
// 1234 with the rest 0 give "1 0 0 0 0 0 16 1234".
std::string ServiceManager::FormatStatus(const ServiceStatus& s, pid_t pid) {
    std::ostringstream out;
    out << s.current_state << ' ' << s.controls_accepted << ' ' << s.win32_exit_code << ' '
        << s.service_specific_exit_code << ' ' << s.check_point << ' ' << s.wait_hint << ' '
        << s.service_type << ' ' << pid << '\n';
    return out.str();
}

// Returns false when a number is missing or malformed; the outputs may then be partly filled and
// must not be used. Text after the eighth number is ignored.
bool ServiceManager::ParseStatus(const std::string& text, ServiceStatus& s, pid_t& pid) {
    std::istringstream in(text);
    long long p = 0;
    in >> s.current_state >> s.controls_accepted >> s.win32_exit_code >>
        s.service_specific_exit_code >> s.check_point >> s.wait_hint >> s.service_type >> p;
    pid = static_cast<pid_t>(p);
    return !in.fail();
}

// Creates the services folder when needed. Any failure to do so is reported as AccessDenied,
// whatever its cause.
WinError ServiceManager::Connect() {
    const WinError err = state::MakeFolders(ServicesFolder(root_));
    return err == winerr::Success ? err : winerr::AccessDenied;
}

// Finds the spelling under which a service was installed, since file names here are case-sensitive
// and service names are not. An exact match wins without a search. A name that is not a valid path
// component, or that is not installed, comes back unchanged for ReadConfig to refuse.
std::string ServiceManager::InstalledName(const std::string& name) const {
    if (!state::IsSafeComponent(name) ||
        ::access(ServiceFile(root_, name, ".conf").c_str(), F_OK) == 0)
        return name;
    DIR* dir = ::opendir(ServicesFolder(root_).c_str());
    if (dir == nullptr)
        return name;
    std::string found = name;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        // For the request "spooler", "Spooler.conf" has 7 + 5 characters, ends in ".conf" and
        // matches in its first 7 without regard to case, so "Spooler" is returned.
        if (file.size() == name.size() + 5 && file.compare(name.size(), 5, ".conf") == 0 &&
            ::strncasecmp(file.c_str(), name.c_str(), name.size()) == 0) {
            found = file.substr(0, name.size());
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Asks for the lock rather than looking up the pid in .status: the lock goes when the program's
// descriptors close, so a crashed program does not read as running.
bool ServiceManager::Running(const std::string& name) const {
    return state::FileLock::IsLocked(ServiceFile(root_, name, ".live"));
}

// Leaves config untouched when the file cannot be read. Otherwise keys absent from the file keep
// the ServiceConfig defaults, unknown keys are skipped, and config.name becomes the name passed
// in, which callers rely on as the installed spelling.
WinError ServiceManager::ReadConfig(const std::string& name, ServiceConfig& config, bool& deleted) {
    deleted = false;
    if (!state::IsSafeComponent(name))
        return winerr::ServiceDoesNotExist;
    std::string content;
    const WinError err = state::ReadWholeFile(ServiceFile(root_, name, ".conf"), content);
    if (err == winerr::FileNotFound)
        return winerr::ServiceDoesNotExist;
    if (err != winerr::Success)
        return err;
    config = ServiceConfig{};
    config.name = name;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' separates, so a value may contain more of them: "path=/opt/a=b" gives
        // the value "/opt/a=b".
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = state::UnescapeField(line.substr(eq + 1));
        const auto number = [&] {
            return static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        };
        if (key == "display")
            config.display_name = value;
        else if (key == "path")
            config.binary_path = value;
        else if (key == "group")
            config.load_order_group = value;
        else if (key == "dependencies")
            config.dependencies = value;
        else if (key == "account")
            config.account = value;
        else if (key == "type")
            config.service_type = number();
        else if (key == "start")
            config.start_type = number();
        else if (key == "error")
            config.error_control = number();
        else if (key == "deleted")
            deleted = value == "1";
    }
    return winerr::Success;
}

// ReadConfig reads the file line by line, so free text goes through EscapeField here and back
// through UnescapeField there. The service's name is not stored; the file name carries it.
WinError ServiceManager::WriteConfig(const ServiceConfig& c, bool deleted) {
    std::ostringstream out;
    out << "display=" << state::EscapeField(c.display_name) << '\n'
        << "path=" << state::EscapeField(c.binary_path) << '\n'
        << "group=" << state::EscapeField(c.load_order_group) << '\n'
        << "dependencies=" << state::EscapeField(c.dependencies) << '\n'
        << "account=" << state::EscapeField(c.account) << '\n'
        << "type=" << c.service_type << '\n'
        << "start=" << c.start_type << '\n'
        << "error=" << c.error_control << '\n'
        << "deleted=" << (deleted ? 1 : 0) << '\n';
    return state::ReplaceFile(ServiceFile(root_, c.name, ".conf"), out.str());
}

// Call this only when the service is not running. A lock belongs to the file and not to its name,
// so removing .live under a running program would hide that program from Running.
void ServiceManager::RemoveFiles(const std::string& name) {
    for (const char* suffix : {".conf", ".status", ".ctl", ".live"})
        ::unlink(ServiceFile(root_, name, suffix).c_str());
}

// Completes a deletion that Delete could only mark because the program was still running. Without
// the mark, or while the lock is held, nothing happens.
void ServiceManager::Sweep(const std::string& name) {
    ServiceConfig config;
    bool deleted = false;
    if (ReadConfig(name, config, deleted) == winerr::Success && deleted && !Running(name))
        RemoveFiles(name);
}

WinError ServiceManager::Create(const ServiceConfig& config, const char* /*password*/) {
    if (const WinError err = Connect())
        return err;
    // The control socket's path must fit a Unix socket address.
    if (!state::IsSafeComponent(config.name) ||
        !WindowSocket::FitsAddress(ServiceFile(root_, config.name, ".ctl")))
        return winerr::InvalidName;
    if (config.binary_path.empty())
        return winerr::InvalidParameter;
    // Held until the configuration is written, so two callers cannot both find the name free and
    // install it.
    state::FileLock lock;
    if (const WinError err = lock.Acquire(ServicesFolder(root_) + "/.lock"))
        return err;
    // Another spelling of the name counts as the same service.
    const std::string installed = InstalledName(config.name);
    // Lets a name be used again once the program of its deleted service has ended; while it runs,
    // the answer is ServiceMarkedForDelete.
    Sweep(installed);
    ServiceConfig existing;
    bool deleted = false;
    const WinError err = ReadConfig(installed, existing, deleted);
    if (err == winerr::Success)
        return deleted ? winerr::ServiceMarkedForDelete : winerr::ServiceExists;
    // ServiceDoesNotExist is the result wanted here. An old status file is then removed, so that
    // Query does not show a former service's exit codes for the new one.
    if (err != winerr::ServiceDoesNotExist)
        return err;
    ::unlink(ServiceFile(root_, config.name, ".status").c_str());
    // Comes last, because the .conf file is what makes the service exist for other callers.
    return WriteConfig(config, false);
}

// Only checks that the service is installed. One marked for deletion still opens while its program
// runs, as QueryConfig drops the mark.
WinError ServiceManager::Open(const std::string& name) {
    ServiceConfig config;
    return QueryConfig(name, config);
}

// May remove files, not just read them: when the sweep completes a deletion, the read after it
// answers ServiceDoesNotExist.
WinError ServiceManager::QueryConfig(const std::string& requested, ServiceConfig& config) {
    const std::string name = InstalledName(requested);
    Sweep(name);
    bool deleted = false;
    return ReadConfig(name, config, deleted);
}

// The lock lives in the caller's object, so on success it also covers what the caller does next
// with the configuration. A service marked for deletion is refused here, which keeps it from being
// started or deleted again.
WinError ServiceManager::LockAndReadConfig(const std::string& requested, state::FileLock& lock,
                                           ServiceConfig& config) {
    if (const WinError err = Connect())
        return err;
    if (const WinError err = lock.Acquire(ServicesFolder(root_) + "/.lock"))
        return err;
    const std::string name = InstalledName(requested);
    Sweep(name);
    bool deleted = false;
    if (const WinError err = ReadConfig(name, config, deleted))
        return err;
    return deleted ? winerr::ServiceMarkedForDelete : winerr::Success;
}

WinError ServiceManager::Delete(const std::string& requested) {
    state::FileLock lock;
    ServiceConfig config;
    if (const WinError err = LockAndReadConfig(requested, lock, config))
        return err;
    const std::string& name = config.name; // as installed
    // The files of a running program must stay, so the deletion is only recorded; a later Sweep
    // finishes it after the program ends.
    if (Running(name))
        return WriteConfig(config, true);
    RemoveFiles(name);
    return winerr::Success;
}

// timeout_ms bounds two waits separately: one for a stopping predecessor to exit, one for the new
// program to connect. With 5000, a start can therefore take about 10 seconds. *pid_out stays 0
// unless the start succeeds.
WinError ServiceManager::Start(const std::string& requested, pid_t* pid_out, int timeout_ms) {
    if (pid_out != nullptr)
        *pid_out = 0;
    state::FileLock manager;
    ServiceConfig config;
    if (const WinError err = LockAndReadConfig(requested, manager, config))
        return err;
    const std::string& name = config.name; // as installed

    // The liveness lock is taken here and handed to the program through an
    // inherited descriptor, so a second starter sees the service as running
    // from this moment on.
    state::FileLock live;
    const std::string live_path = ServiceFile(root_, name, ".live");
    const std::string status_path = ServiceFile(root_, name, ".status");
    WinError locked = live.TryAcquire(live_path);
    // A program that has reported its stop holds the lock until its process
    // ends: the service is stopped, so the start waits for that end instead
    // of finding the service running.
    const auto stopping_deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (locked == winerr::LockViolation &&
           std::chrono::steady_clock::now() < stopping_deadline) {
        std::string text;
        ServiceStatus reported;
        pid_t reporter = 0;
        // Only a readable report of SERVICE_STOPPED justifies waiting; with any other, the lock
        // holder counts as running and the start fails at once.
        if (state::ReadWholeFile(status_path, text) != winerr::Success ||
            !ParseStatus(text, reported, reporter) || reported.current_state != SERVICE_STOPPED)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        locked = live.TryAcquire(live_path);
    }
    if (locked == winerr::LockViolation)
        return winerr::ServiceAlreadyRunning;
    if (locked != winerr::Success)
        return locked;
    // Keep the descriptor clear of the ones the child's file actions set up.
    if (live.Descriptor() <= kChildLockFd) {
        // The opens on 0 and 1 and the copies onto 2 and 3 would otherwise overwrite a lock held
        // on one of those numbers. F_DUPFD_CLOEXEC picks the lowest free descriptor from 10 up.
        const int moved = ::fcntl(live.Descriptor(), F_DUPFD_CLOEXEC, 10);
        if (moved < 0)
            return FromErrno(errno);
        live.Adopt(moved); // same open file, so the lock stays held
    }
    // Replaces the previous run's report before the program exists. Pid 0 stands for no program
    // connected yet, so the wait below cannot take this entry for the new program's report.
    ServiceStatus pending;
    pending.service_type = config.service_type;
    pending.current_state = SERVICE_START_PENDING;
    if (const WinError err = state::ReplaceFile(status_path, FormatStatus(pending, 0)))
        return err;

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // rfind from position 0 is a prefix test, and the '=' keeps longer variable names that
        // merely begin alike. Old entries are dropped so that the values appended below are the
        // only ones the program can find.
        if (entry.rfind(std::string(kNameVariable) + "=", 0) == 0 ||
            entry.rfind(std::string(kLockVariable) + "=", 0) == 0 ||
            entry.rfind("MEROVANE_SYSROOT=", 0) == 0)
            continue;
        env_strings.push_back(entry);
    }
    env_strings.push_back(std::string(kNameVariable) + "=" + name);
    env_strings.push_back(std::string(kLockVariable) + "=" + std::to_string(kChildLockFd));
    env_strings.push_back("MEROVANE_SYSROOT=" + root_);
    // These pointers lead into env_strings, which must not change until the spawn is done.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    // The whole of binary_path is the program file: it is not split at spaces, and no arguments
    // are taken from it.
    std::string program = config.binary_path;
    char* argv[] = {program.data(), nullptr};

    // The actions run in the order added: 2 copies 1 only after 1 is open. dup2 leaves
    // close-on-exec off on the copy, so descriptor 3 survives into the program while the starter's
    // own descriptor closes there.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, live.Descriptor(), kChildLockFd);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal mask and ignored signals are inherited across exec, so both are reset. SIGKILL and
    // SIGSTOP are left out because their handling cannot be set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and default set take effect only with their flags. SETSID gives the program its own
    // session, away from the starter's terminal.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // Otherwise the start-pending report would remain for a program that never ran.
        // posix_spawn returns its error in rc and not through errno.
        state::ReplaceFile(status_path, FormatStatus(ServiceStatus{}, 0));
        return FromErrno(rc);
    }
    // From here the lock ends with the program itself; a copy kept here would make a dead program
    // read as running.
    live.Release();    // the program's copy keeps the lock
    manager.Release(); // others may work while the program starts

    // Wait until the program's dispatcher has connected (reported its pid).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string text;
        ServiceStatus status;
        pid_t reported = 0;
        // The report is checked before waitpid, so a program that connected and ended quickly
        // still counts as started.
        if (state::ReadWholeFile(status_path, text) == winerr::Success &&
            ParseStatus(text, status, reported) && reported == pid) {
            ReapLater(pid);
            if (pid_out != nullptr)
                *pid_out = pid;
            return winerr::Success;
        }
        int wstatus;
        // waitpid has already reaped the program here, so ReapLater is not needed on this path.
        if (::waitpid(pid, &wstatus, WNOHANG) == pid)
            return winerr::ServiceRequestTimeout; // ended without connecting
        if (std::chrono::steady_clock::now() >= deadline) {
            // The program is not killed and may still connect later; only the wait is given up.
            ReapLater(pid);
            return winerr::ServiceRequestTimeout;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Combines two sources: the lock decides whether the service runs, and the status file supplies
// the details.
WinError ServiceManager::Query(const std::string& requested, ServiceStatus& status,
                               pid_t* pid_out) {
    if (pid_out != nullptr)
        *pid_out = 0;
    ServiceConfig config;
    if (const WinError err = QueryConfig(requested, config))
        return err;
    const std::string& name = config.name; // as installed
    status = ServiceStatus{};
    status.service_type = config.service_type;
    std::string text;
    pid_t pid = 0;
    ServiceStatus reported;
    const bool have_report =
        state::ReadWholeFile(ServiceFile(root_, name, ".status"), text) == winerr::Success &&
        ParseStatus(text, reported, pid);
    if (!Running(name)) {
        // Stopped, or its process is gone. A service that reported its stop
        // keeps the exit codes of that report (a failed start shows there);
        // one that died without reporting reads as a plain stop.
        if (have_report && reported.current_state == SERVICE_STOPPED) {
            // Only the exit codes are taken over; the other fields of an old report describe a
            // process that is gone.
            status.win32_exit_code = reported.win32_exit_code;
            status.service_specific_exit_code = reported.service_specific_exit_code;
        }
        return winerr::Success;
    }
    if (have_report) {
        status = reported;
        if (pid_out != nullptr)
            *pid_out = pid;
    } else {
        status.current_state = SERVICE_START_PENDING;
    }
    return winerr::Success;
}

// The result is the dispatcher's own answer from reply[0]. A refused control therefore still fills
// status, while errors before the reply leave it unchanged.
WinError ServiceManager::Control(const std::string& requested, std::uint32_t control,
                                 ServiceStatus& status) {
    ServiceConfig config;
    if (const WinError err = QueryConfig(requested, config))
        return err;
    const std::string& name = config.name; // as installed
    if (!Running(name))
        return winerr::ServiceNotActive;
    const std::string path = ServiceFile(root_, name, ".ctl");
    if (!WindowSocket::FitsAddress(path))
        return winerr::InvalidName;
    WinError no_socket = winerr::Success;
    const int fd = WindowSocket::Connect(path, &no_socket);
    if (fd < 0) {
        // Running, but its dispatcher does not listen (yet).
        return no_socket != winerr::Success ? no_socket : winerr::ServiceCannotAcceptCtrl;
    }
    std::uint32_t reply[8];
    if (!WindowSocket::Exchange(fd, &control, sizeof control, reply, sizeof reply, 30))
        return winerr::ServiceRequestTimeout;
    status.service_type = reply[1];
    status.current_state = reply[2];
    status.controls_accepted = reply[3];
    status.win32_exit_code = reply[4];
    status.service_specific_exit_code = reply[5];
    status.check_point = reply[6];
    status.wait_hint = reply[7];
    return reply[0];
}

WinError ServiceManager::List(std::vector<std::string>& names) {
    names.clear();
    DIR* dir = ::opendir(ServicesFolder(root_).c_str());
    // A folder that does not exist yet means no services are installed, which is not an error.
    if (dir == nullptr)
        return errno == ENOENT ? winerr::Success : FromErrno(errno);
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        // The size test leaves out a file named just ".conf", which would give an empty name.
        if (file.size() > 5 && file.compare(file.size() - 5, 5, ".conf") == 0)
            found.push_back(file.substr(0, file.size() - 5));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    // Runs after the folder is closed, because QueryConfig may sweep files out of it. A service
    // removed that way is left out of the list; one marked for deletion but still running is kept.
    for (const auto& name : found) {
        ServiceConfig config;
        if (QueryConfig(name, config) == winerr::Success)
            names.push_back(name);
    }
    return winerr::Success;
}

} // namespace platform
