// Calls from request processing into parts of the daemon that live elsewhere:
// the service's stop flag, posts to another daemon (forward mode), the update
// check and the unique-request store. The service object fills them in at
// start-up, before any request is processed; an empty hook means the part is
// absent (see each entry for what happens then).
#pragma once

#include <functional>
#include <string>

struct RequestHooks {
    // Whether the service has been asked to stop. Absent: never.
    std::function<bool()> stop_requested;
    // Posts the request text as received to the daemon at url, appending the
    // reply (of a 2xx answer) to response; returns the HTTP status, 503 when
    // the target cannot be reached. Absent: 503.
    std::function<int(const std::string& url, const char* text, std::string& response)>
        post_to_daemon;
    // Runs the update check, filling in status; returns whether it has dealt
    // with the request. Absent: the element is ignored.
    std::function<bool(int& status)> check_for_update;
    // The unique-request store: record_request_guid returns true when it has
    // dealt with the request itself (refused it, failed, or replayed a stored
    // result into status and response). Absent: guids are not stored.
    std::function<bool(const std::string& guid, int& status, std::string& response, bool discard,
                       const char* source)>
        record_request_guid;
    std::function<void(const std::string& guid, int status, const std::string& response,
                       bool discard, const char* source, const char* text, bool sent)>
        finish_request_guid;
};

extern RequestHooks g_request_hooks;
