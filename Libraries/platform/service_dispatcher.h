// The service side of the service-control-manager stand-in: what a program
// started by ServiceManager::Start calls to run as a service.
//
// Run checks that the manager started this process (it passes the service
// name and the inherited descriptor of the liveness lock in the environment),
// reports the process as start pending, listens on the control socket, runs
// the service's main function on a thread of its own and serves controls on
// the calling thread until that function returns. A program started any other
// way gets FailedServiceControllerConnect (1063).
#pragma once

#include "platform/service_manager.h"
#include "platform/winerror.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using ServiceStatusHandle = std::uintptr_t; // 0: none

class ServiceDispatcher {
public:
    using MainFunction = std::function<void(int argc, char** argv)>;
    using ControlHandler = std::function<void(std::uint32_t control)>;

    // Returns when the service's main function has returned.
    static WinError Run(const std::string& name, const MainFunction& main);

    // Registers the control handler of the running service; it is called on
    // the dispatcher's thread. ServiceDoesNotExist (1060) for another name.
    static WinError RegisterHandler(const std::string& name, ControlHandler handler,
                                    ServiceStatusHandle& handle);

    // Reports a status: replaces the status file atomically.
    static WinError SetStatus(ServiceStatusHandle handle, const ServiceStatus& status);
};

} // namespace platform
