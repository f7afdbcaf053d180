#include "platform/service_dispatcher.h"

#include "platform/state_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

struct DispatcherState {
    std::mutex mutex;
    bool active = false;
    std::string root;
    std::string name;
    ServiceDispatcher::ControlHandler handler;
    ServiceStatus status;
    state::FileLock live; // held for the rest of the process's life
};

DispatcherState& State() {
    static DispatcherState* state = new DispatcherState; // outlives static destruction
    return *state;
}

constexpr ServiceStatusHandle kHandle = 1;

WinError WriteStatus(DispatcherState& s) {
    return state::ReplaceFile(ServiceManager::ServiceFile(s.root, s.name, ".status"),
                              ServiceManager::FormatStatus(s.status, ::getpid()));
}

std::uint32_t AcceptBitFor(std::uint32_t control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
        return SERVICE_ACCEPT_SHUTDOWN;
    default:
        return 0; // user-defined controls
    }
}

// Handles one control connection: reads the control, calls the handler when
// the service can take it, answers with the result and the status.
void ServeControl(int fd) {
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::uint32_t control = 0;
    std::size_t got = 0;
    while (got < sizeof control) {
        const ssize_t n =
            ::recv(fd, reinterpret_cast<char*>(&control) + got, sizeof control - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        got += static_cast<std::size_t>(n);
    }
    auto& s = State();
    ServiceDispatcher::ControlHandler handler;
    WinError result = winerr::Success;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        handler = s.handler;
        const std::uint32_t state = s.status.current_state;
        if (!handler)
            result = winerr::ServiceCannotAcceptCtrl;
        else if (control != SERVICE_CONTROL_INTERROGATE &&
                 (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                  state == SERVICE_STOPPED))
            result = winerr::ServiceCannotAcceptCtrl;
        else if (const std::uint32_t bit = AcceptBitFor(control);
                 bit != 0 && (s.status.controls_accepted & bit) == 0)
            result = winerr::InvalidServiceControl;
    }
    if (result == winerr::Success)
        handler(control);
    std::uint32_t reply[8];
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        reply[0] = result;
        reply[1] = s.status.service_type;
        reply[2] = s.status.current_state;
        reply[3] = s.status.controls_accepted;
        reply[4] = s.status.win32_exit_code;
        reply[5] = s.status.service_specific_exit_code;
        reply[6] = s.status.check_point;
        reply[7] = s.status.wait_hint;
    }
    ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
}

} // namespace

WinError ServiceDispatcher::Run(const std::string& name, const MainFunction& main) {
    const char* started_as = std::getenv(ServiceManager::kNameVariable);
    const char* lock_text = std::getenv(ServiceManager::kLockVariable);
    if (started_as == nullptr || lock_text == nullptr ||
        ::strcasecmp(started_as, name.c_str()) != 0)
        return winerr::FailedServiceControllerConnect;
    char* end = nullptr;
    const long lock_fd = std::strtol(lock_text, &end, 10);
    if (end == lock_text || *end != '\0' || lock_fd < 0 || lock_fd > 1024 ||
        ::fcntl(static_cast<int>(lock_fd), F_GETFD) < 0)
        return winerr::FailedServiceControllerConnect;

    auto& s = State();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.active)
            return winerr::ServiceAlreadyRunning;
        s.active = true;
        s.root = state::SystemRoot();
        s.name = started_as; // the manager's spelling names the files
        s.live.Adopt(static_cast<int>(lock_fd));
        ::fcntl(static_cast<int>(lock_fd), F_SETFD, FD_CLOEXEC);
        ::unsetenv(ServiceManager::kNameVariable);
        ::unsetenv(ServiceManager::kLockVariable);
        s.status = ServiceStatus{};
        s.status.current_state = SERVICE_START_PENDING;
    }

    const std::string path = ServiceManager::ServiceFile(s.root, s.name, ".ctl");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return winerr::InvalidName;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return FromErrno(errno);
    ::unlink(
        path.c_str()); // a dead instance's socket; the liveness lock makes this one the only one
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0) {
        const int err = errno;
        ::close(listener);
        return FromErrno(err);
    }
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(listener);
        return FromErrno(err);
    }
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        WriteStatus(s); // connected: the starter waits for this pid
    }

    std::thread service([&main, &s, write_end = done[1]] {
        std::string arg0 = s.name;
        char* argv[] = {arg0.data(), nullptr};
        main(1, argv);
        const char byte = 1;
        while (::write(write_end, &byte, 1) < 0 && errno == EINTR) {
        }
    });

    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {done[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ServeControl(client);
                ::close(client);
            }
        }
    }
    service.join();
    ::close(listener);
    ::unlink(path.c_str());
    ::close(done[0]);
    ::close(done[1]);
    std::lock_guard<std::mutex> guard(s.mutex);
    s.handler = nullptr;
    return winerr::Success;
}

WinError ServiceDispatcher::RegisterHandler(const std::string& name, ControlHandler handler,
                                            ServiceStatusHandle& handle) {
    handle = 0;
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.active || ::strcasecmp(name.c_str(), s.name.c_str()) != 0)
        return winerr::ServiceDoesNotExist;
    s.handler = std::move(handler);
    handle = kHandle;
    return winerr::Success;
}

WinError ServiceDispatcher::SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (handle != kHandle || !s.active)
        return winerr::InvalidHandle;
    s.status = status;
    return WriteStatus(s);
}

} // namespace platform
