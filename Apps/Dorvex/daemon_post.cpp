/*
 * Sends one document as an HTTP POST and turns the outcome into a single status for the caller.
 * The client calls must run in this order: connect, open with the body's length, write, then ask
 * for the status. A failure in any of them is logged and becomes 503, so a 503 may come from here
 * or from the daemon itself.
 */
#include "daemon_post.h"

#include "event_log.h"
#include "internet_client.h"

#include "platform/winerror.h"

int post_to_daemon(const std::string& url, const std::string& text, std::string* reply) {
    CInternetClient client;
    if (!client.Connect(url)) {
        log_error("Could not connect to the Dorvex with error %d",
                  static_cast<int>(client.LastError()));
        return 503;
    }
    if (!client.OpenRequest("POST", kDaemonPostHeaders, static_cast<std::int64_t>(text.size()))) {
        log_error("Could not open request to the Dorvex with error %d",
                  static_cast<int>(client.LastError()));
        return 503;
    }
    if (!client.Write(text.data(), static_cast<std::uint32_t>(text.size()))) {
        log_error("Could not send request to the Dorvex with error %d",
                  static_cast<int>(client.LastError()));
        return 503;
    }
    // A daemon that never answers, or answers with something that is not
    // HTTP, could not be reached: no status came from it.
    const int status = client.GetStatus();
    if (client.LastError() != 0) {
        log_error("Could not receive response from the Dorvex with error %d",
                  static_cast<int>(client.LastError()));
        return 503;
    }
    // Without a reply string an unsuccessful status is returned unlogged, so reporting it is left
    // to the caller.
    if (reply == nullptr)
        return status;
    if (status < 200 || status > 299) {
        log_error("Failed to get successful response from the Dorvex with status %d", status);
        return status;
    }
    char buffer[kInternetReadSize];
    for (;;) {
        std::uint32_t count = 0;
        if (!client.Read(buffer, count)) {
            log_error("Could not receive response from the Dorvex with error %d",
                      static_cast<int>(client.LastError()));
            return 503;
        }
        // A successful read of zero bytes marks the end of the body.
        if (count == 0)
            return status;
        // Checked before appending, and text already in reply counts too: 16777000 bytes held plus
        // 300 read exceeds the limit. Earlier pieces stay in reply on a 503.
        if (reply->size() + count > kMaxDaemonReply) {
            log_error("Could not receive response from the Dorvex with error %d",
                      static_cast<int>(platform::winerr::InsufficientBuffer));
            return 503;
        }
        reply->append(buffer, count);
    }
}
