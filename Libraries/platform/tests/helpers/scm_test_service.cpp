// A service written straight on the dispatcher stand-in, for the service
// manager's own tests. It runs under the name the manager started it with;
// it reports running (accepting stop), answers interrogation, and stops on
// the stop control. Under the name "Never" it never reports running; under
// the name "Lingering" its process ends three seconds after it reported its
// stop.
#include "platform/service_dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const char* started_as = std::getenv(platform::ServiceManager::kNameVariable);
    const std::string name = started_as != nullptr ? started_as : "Plain";
    const bool never_running = name == "Never";
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    const platform::WinError err = platform::ServiceDispatcher::Run(name, [&](int, char**) {
        platform::ServiceStatusHandle handle = 0;
        platform::ServiceStatus status;
        status.current_state = platform::SERVICE_START_PENDING;
        const auto report = [&](std::uint32_t state) {
            status.current_state = state;
            status.controls_accepted =
                state == platform::SERVICE_START_PENDING ? 0 : platform::SERVICE_ACCEPT_STOP;
            platform::ServiceDispatcher::SetStatus(handle, status);
        };
        if (platform::ServiceDispatcher::RegisterHandler(
                name,
                [&](std::uint32_t control) {
                    if (control == platform::SERVICE_CONTROL_STOP) {
                        report(platform::SERVICE_STOP_PENDING);
                        std::lock_guard<std::mutex> lock(mutex);
                        stop = true;
                        cv.notify_all();
                    }
                },
                handle) != platform::winerr::Success)
            return;
        report(platform::SERVICE_START_PENDING);
        if (!never_running)
            report(platform::SERVICE_RUNNING);
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return stop; });
        lock.unlock();
        report(platform::SERVICE_STOPPED);
    });
    if (name == "Lingering")
        std::this_thread::sleep_for(std::chrono::seconds(3));
    return err == platform::winerr::Success ? 0 : 3;
}
