// svcctl: the service-manager stand-in for people and tests.
//
//   svcctl [--root DIR] list
//   svcctl [--root DIR] query NAME
//   svcctl [--root DIR] start NAME
//   svcctl [--root DIR] stop NAME
//   svcctl [--root DIR] delete NAME
//   svcctl [--root DIR] events
//
// The state folder is DIR, else MEROVANE_SYSROOT, else /var/lib/merovane/sys.
// Exit code 0 on success; on failure the Windows error number and its text go
// to standard error and the exit code is 1.
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "platform/state_files.h"
#include "platform/winerror.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns 2 for a malformed command line, so scripts can tell it from the 1 of a command that was
// tried and failed.
int Usage() {
    std::fprintf(stderr, "usage: svcctl [--root DIR] list | query NAME | start NAME | stop NAME | "
                         "delete NAME | events\n");
    return 2;
}

// Returns the exit code so that main can report and leave in one statement. The name is empty for
// commands that take none.
int Fail(const char* what, const std::string& name, platform::WinError err) {
    std::fprintf(stderr, "svcctl: %s %s failed - %s (%u)\n", what, name.c_str(),
                 platform::ErrorText(err).c_str(), static_cast<unsigned>(err));
    return 1;
}

// Prints one line for a service, and a second only when its exit code is not 0. The
// service-specific code appears there alone.
void PrintStatus(const std::string& name, const platform::ServiceStatus& s, pid_t pid) {
    std::printf("%s %s pid %ld controls %u checkpoint %u\n", name.c_str(),
                platform::ServiceStateName(s.current_state), static_cast<long>(pid),
                static_cast<unsigned>(s.controls_accepted), static_cast<unsigned>(s.check_point));
    if (s.win32_exit_code != 0)
        std::printf("%s exit code %u (service-specific %u)\n", name.c_str(),
                    static_cast<unsigned>(s.win32_exit_code),
                    static_cast<unsigned>(s.service_specific_exit_code));
}

} // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root = platform::state::SystemRoot();
    // The option counts only as the first word and with a value after it. It is then removed, so
    // "--root /t query A" becomes "query A" and the command is at index 0 either way. A lone
    // "--root" stays in place and ends in the usage text.
    if (args.size() >= 2 && args[0] == "--root") {
        root = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return Usage();
    platform::ServiceManager manager(root);
    // Refers into args, which must not be changed from here on.
    const std::string& command = args[0];

    if (command == "list" && args.size() == 1) {
        std::vector<std::string> names;
        // Error number 0 is success, so a true condition here and in the commands below means
        // failure.
        if (const auto err = manager.List(names))
            return Fail("list", "", err);
        for (const auto& name : names) {
            platform::ServiceStatus status;
            pid_t pid = 0;
            // A service that cannot be queried, perhaps because it was deleted after List ran, is
            // left out and the rest are still shown.
            if (manager.Query(name, status, &pid) == platform::winerr::Success)
                PrintStatus(name, status, pid);
        }
        return 0;
    }
    if (command == "events" && args.size() == 1) {
        std::vector<platform::EventRecord> records;
        if (const auto err = platform::EventLog::Read(root, records))
            return Fail("events", "", err);
        for (const auto& record : records)
            std::printf("%s\n", platform::EventLog::FormatRecord(record).c_str());
        return 0;
    }
    // The remaining commands take exactly one name, so args[1] exists below.
    if (args.size() != 2)
        return Usage();
    const std::string& name = args[1];
    platform::ServiceStatus status;
    pid_t pid = 0;
    if (command == "query") {
        if (const auto err = manager.Query(name, status, &pid))
            return Fail("query", name, err);
        PrintStatus(name, status, pid);
        return 0;
    }
    if (command == "start") {
        if (const auto err = manager.Start(name, &pid))
            return Fail("start", name, err);
        std::printf("%s started, pid %ld\n", name.c_str(), static_cast<long>(pid));
        return 0;
    }
    if (command == "stop") {
        // A successful Control call means the request was accepted, not that the service has
        // ended, hence the polling that follows.
        if (const auto err = manager.Control(name, platform::SERVICE_CONTROL_STOP, status))
            return Fail("stop", name, err);
        // Wait (up to 30 s) until the service has stopped.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (manager.Query(name, status) == platform::winerr::Success &&
               status.current_state != platform::SERVICE_STOPPED) {
            // The time is checked after the query, so a service found stopped just past the limit
            // still counts as stopped.
            if (std::chrono::steady_clock::now() >= deadline)
                return Fail("stop", name, platform::winerr::ServiceRequestTimeout);
            // The pause limits the polling to about 1500 queries in the 30 seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::printf("%s stopped\n", name.c_str());
        return 0;
    }
    if (command == "delete") {
        if (const auto err = manager.Delete(name))
            return Fail("delete", name, err);
        std::printf("%s deleted\n", name.c_str());
        return 0;
    }
    // Reached by an unknown command with one name, and by list or events with a word too many.
    return Usage();
}
