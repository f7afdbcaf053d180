// The service-control-manager stand-in, file-backed under the state folder:
//
//   <root>/services/.lock         taken while the manager's files change
//   <root>/services/NAME.conf     the installed service's configuration
//   <root>/services/NAME.live     liveness file: a running service holds an
//                                 exclusive lock on it for its whole life, so a
//                                 killed service reads as stopped
//   <root>/services/NAME.status   the last status it reported, replaced atomically
//   <root>/services/NAME.ctl      its control socket (Unix stream socket)
//
// Service names compare ignoring ASCII case, as on Windows: every operation
// finds the service under the spelling it was installed with, and a second
// spelling of an installed name cannot be installed beside it.
//
// There is no resident daemon: every caller works on these files. Starting a
// service spawns its program detached (own session, no shell, standard handles
// on /dev/null); the program then runs the service dispatcher
// (service_dispatcher.h), which reports status and serves controls.
#pragma once

#include "platform/winerror.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

namespace state {
class FileLock;
}

// Service types, start types and error controls, numbered as on Windows.
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// States.
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

// Controls and the bits of accepted controls.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

struct ServiceStatus {
    std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t current_state = SERVICE_STOPPED;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;
};

struct ServiceConfig {
    std::string name;
    std::string display_name;
    std::string binary_path; // the program, started without a shell
    std::string load_order_group;
    std::string dependencies;
    std::string account; // empty: the manager's own account
    std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t start_type = SERVICE_AUTO_START;
    std::uint32_t error_control = SERVICE_ERROR_NORMAL;
};

// Text name of a state ("RUNNING"), for svcctl.
const char* ServiceStateName(std::uint32_t state);

class ServiceManager {
public:
    explicit ServiceManager(std::string root);
    ServiceManager(); // under state::SystemRoot()

    const std::string& Root() const { return root_; }

    // Opens the manager: makes sure its folder exists.
    WinError Connect();

    // Installs a service. The password is checked by nothing here and never
    // stored. ServiceExists (1073), ServiceMarkedForDelete (1072), InvalidName (123).
    WinError Create(const ServiceConfig& config, const char* password);
    // Success when the service is installed, else ServiceDoesNotExist (1060).
    WinError Open(const std::string& name);
    WinError QueryConfig(const std::string& name, ServiceConfig& config);
    // Removes the service; a running one is marked for deletion and removed
    // once it has stopped. ServiceMarkedForDelete (1072) when already marked.
    WinError Delete(const std::string& name);
    // Starts the service's program (without arguments) and waits (up to
    // timeout_ms) until its dispatcher has connected. ServiceAlreadyRunning
    // (1056) when it runs, ServiceRequestTimeout (1053) when the program never
    // connected. A program that has reported its stop but not yet ended is
    // waited for (up to timeout_ms) before the new one starts.
    WinError Start(const std::string& name, pid_t* pid = nullptr, int timeout_ms = 30000);
    // Sends a control through the service's control socket and returns its
    // status. ServiceNotActive (1062) when it does not run.
    WinError Control(const std::string& name, std::uint32_t control, ServiceStatus& status);
    // The service's status; a service whose process is gone reads as stopped,
    // with the exit codes of its last report when that report was its stop.
    WinError Query(const std::string& name, ServiceStatus& status, pid_t* pid = nullptr);
    // Names of the installed services, sorted.
    WinError List(std::vector<std::string>& names);

    // The spelling under which a service of this name (compared ignoring
    // ASCII case) is installed; the name itself when none is.
    std::string InstalledName(const std::string& name) const;

    // Paths of a service's files.
    static std::string ServicesFolder(const std::string& root);
    static std::string ServiceFile(const std::string& root, const std::string& name,
                                   const char* suffix);
    // Status file contents: "state controls exit specific checkpoint hint type pid".
    static std::string FormatStatus(const ServiceStatus& status, pid_t pid);
    static bool ParseStatus(const std::string& text, ServiceStatus& status, pid_t& pid);

    // Names of the environment variables through which a started program
    // learns its service name and the descriptor of its liveness lock.
    static constexpr const char* kNameVariable = "MEROVANE_SERVICE_NAME";
    static constexpr const char* kLockVariable = "MEROVANE_SERVICE_LOCK_FD";

private:
    WinError ReadConfig(const std::string& name, ServiceConfig& config, bool& deleted);
    WinError WriteConfig(const ServiceConfig& config, bool deleted);
    // Connects, takes the manager's lock (held in lock) and reads the
    // configuration of a service that is not marked for deletion.
    WinError LockAndReadConfig(const std::string& name, state::FileLock& lock,
                               ServiceConfig& config);
    void RemoveFiles(const std::string& name);
    // Removes a service marked for deletion once it no longer runs.
    void Sweep(const std::string& name);
    bool Running(const std::string& name) const;

    std::string root_;
};

} // namespace platform
