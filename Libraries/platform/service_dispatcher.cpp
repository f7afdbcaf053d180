/*
 * Runs the service's main function in a program launched by ServiceManager::Start and carries its
 * status and controls to and from the manager. Run takes over the liveness lock, opens the control
 * socket, writes the first status and then splits the work: main on a new thread, controls on the
 * calling one. One process-wide state under one mutex joins the two sides: ServeControl reads the
 * handler and status that RegisterHandler and SetStatus store. Both of those refuse until Run has
 * marked the state active.
 */
#include "platform/service_dispatcher.h"

#include "platform/state_files.h"
#include "platform/window_socket.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// root and name are written once, in Run, before the service thread starts; handler and status
// change later and are touched only under the mutex.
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

// The caller holds the mutex. ServiceManager::Start compares the pid written here with the one it
// spawned.
WinError WriteStatus(DispatcherState& s) {
    return state::ReplaceFile(ServiceManager::ServiceFile(s.root, s.name, ".status"),
                              ServiceManager::FormatStatus(s.status, ::getpid()));
}

// With 0, ServeControl skips its test of the accepted controls; SERVICE_CONTROL_INTERROGATE gets 0
// as well.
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
    std::uint32_t control = 0;
    if (!WindowSocket::ReadAll(fd, &control, sizeof control))
        return;
    auto& s = State();
    ServiceDispatcher::ControlHandler handler;
    WinError result = winerr::Success;
    {
        // The handler is copied under the lock but called after its release: a handler that calls
        // SetStatus takes this same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> guard(s.mutex);
        handler = s.handler;
        // For example, a running service that accepts only SERVICE_ACCEPT_STOP refuses a pause
        // with InvalidServiceControl, because the pause maps to a bit it has not set.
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
    // Filled after the handler has run, so the reply shows a status the handler has set.
    // ServiceManager::Control reads the eight numbers by position, so both sides must keep this
    // order.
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
    // The whole text must be a number: "3" passes, "3x" is refused. F_GETFD then checks that the
    // descriptor is open in this process.
    const long lock_fd = std::strtol(lock_text, &end, 10);
    if (end == lock_text || *end != '\0' || lock_fd < 0 || lock_fd > 1024 ||
        ::fcntl(static_cast<int>(lock_fd), F_GETFD) < 0)
        return winerr::FailedServiceControllerConnect;

    auto& s = State();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        // The flag stays set when Run ends, so a process gets one run.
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

    // A dead instance's socket is replaced; the liveness lock makes this one the only one.
    WindowSocket control;
    if (const WinError err = control.Listen(ServiceManager::ServiceFile(s.root, s.name, ".ctl")))
        return err;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        // Written only once the socket listens, so a control sent as soon as Start returns finds
        // it.
        WriteStatus(s); // connected: the starter waits for this pid
    }

    std::thread service([&main, &s, &control] {
        std::string arg0 = s.name;
        char* argv[] = {arg0.data(), nullptr};
        main(1, argv);
        // Ends the Serve loop below once main has returned, so that Run can finish.
        control.Wake();
    });

    control.Serve([](int client) {
        ServeControl(client);
        return true;
    });
    service.join();
    control.Close();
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
    // The copy in memory changes first, so control replies show the new status even when writing
    // the file fails.
    s.status = status;
    return WriteStatus(s);
}

} // namespace platform
