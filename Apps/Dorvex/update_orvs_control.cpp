/*
 * Opens the service manager and then the service, and only afterwards picks the action from the
 * end of the target. An unknown target therefore gets 503, not 404, while the service cannot be
 * opened. The update server calls this with its session id lock held, which keeps two controls
 * from overlapping.
 */
#include "update_orvs_control.h"

#include "event_log.h"

#include "platform/service_manager.h"

namespace {

// Plain numbers, which the caller casts to the HTTP library's status type.
constexpr unsigned kOk = 200;
constexpr unsigned kNotFound = 404;
constexpr unsigned kServiceUnavailable = 503;
constexpr unsigned kGatewayTimeout = 504;

} // namespace

unsigned control_orvs_service(std::string_view target, const std::string& remote) {
    const char* peer = remote.c_str();
    log_message(kEventInformation, "[CUpdate] %s ORVS Request", peer);

    platform::ServiceManager manager;
    if (const platform::WinError err = manager.Connect()) {
        log_error("Failed to connect to the service manager: %d", static_cast<int>(err));
        return kServiceUnavailable;
    }
    if (const platform::WinError err = manager.Open(kOrvsServiceName)) {
        log_error("Failed to connect to the ORVS service: %d", static_cast<int>(err));
        return kServiceUnavailable;
    }

    // Only the ending counts, and case matters: "/orvs/x/status" matches, while "/orvs/status/"
    // falls through to 404.
    if (target.ends_with("/status")) {
        log_message(kEventInformation, "[CUpdate] %s Querying ORVS", peer);
        platform::ServiceStatus status;
        // A failed query and a stopped service both answer 504; the logged error tells them apart.
        if (const platform::WinError err = manager.Query(kOrvsServiceName, status)) {
            log_error("Failed to query the ORVS service: %d", static_cast<int>(err));
            return kGatewayTimeout; // counts as not running
        }
        // Starting, stopping and paused count as running.
        return status.current_state != platform::SERVICE_STOPPED ? kOk : kGatewayTimeout;
    }
    if (target.ends_with("/start")) {
        log_message(kEventInformation, "[CUpdate] %s Starting ORVS", peer);
        // Returns once the service's program is running its dispatcher, without
        // waiting for the service to report that it runs.
        if (const platform::WinError err = manager.Start(kOrvsServiceName)) {
            log_error("Failed to start the ORVS service: %d", static_cast<int>(err));
            return kGatewayTimeout;
        }
        return kOk;
    }
    if (target.ends_with("/stop")) {
        log_message(kEventInformation, "[CUpdate] %s Stopping ORVS", peer);
        platform::ServiceStatus status;
        // The state returned in status is not examined, so 200 means the stop call succeeded, not
        // that the service has already stopped. A later "/status" request shows that.
        if (const platform::WinError err =
                manager.Control(kOrvsServiceName, platform::SERVICE_CONTROL_STOP, status)) {
            log_error("Failed to stop the ORVS service: %d", static_cast<int>(err));
            return kGatewayTimeout;
        }
        return kOk;
    }
    return kNotFound;
}
