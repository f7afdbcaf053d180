// CDaemonCore: the daemon's core object inside the service object CDorvex. It
// holds only a pointer back to its owner; the state its operations work on is
// process-wide (daemon_config.h, daemon_database.h).
#pragma once

#include "web_message.h"

#include <atomic>
#include <string>

class CDorvex;

// Set once by CDorvex::Stop; the request-folder loop and request processing
// look at it. Stop signals the wake event after setting it, so the loop sees
// it at once.
extern std::atomic<bool> g_stop_requested;

class CDaemonCore {
public:
    explicit CDaemonCore(CDorvex* owner = nullptr) : owner_(owner) {}

    CDorvex* owner() const { return owner_; }

    // Reads Dorvex.ini (the given path) into the process-wide settings, sets the
    // XML libraries' global options, opens Dorvex.db with its tables and creates
    // the wake event and the runtime-process slots. Runs once at start-up, in
    // every mode, before any other thread of the daemon exists.
    void load_configuration(const std::string& ini_path);

    // The daemon's main loop on the main thread: each pass keeps the pool up
    // (after a wake-up) and scans the watched folders (unless only the wake
    // event ended the wait), runs the timed work, and waits at most the pass's
    // wait time (IdleTimeout) for the wake event or a change in a watched
    // folder: the request folder, and the mail sender's Outbox while it is
    // started (fixed when the loop starts, and again when the timed work asks
    // for a restart). Returns once g_stop_requested is set, after stopping
    // every runtime process. The pool, the scan and the timed work are hooks
    // (daemon_hooks.h).
    void watch_request_folder();

    // Serves one request (daemon_request.h): text is the request document,
    // the reply is appended to response, company (> 0) names the runtime
    // processes that serve it, source is "LOCAL", "ONLINE", a hub request's
    // source, or null for other web clients. Returns the HTTP status.
    int process_daemon_request(const char* text, std::string& response, int company,
                               const char* source);

    // Serves one web request (web_request.h) on a worker thread: checks the
    // body's size, finds the company, decrypts an encrypted body, hands the
    // request to process_daemon_request and sets the response's status,
    // Content-Type and body (encrypted again for an encrypted request), and
    // in console mode the field "Dorvex-Debug". source is the session's or hub
    // message's source, null when it has none. The online ids and the console
    // flag are the owner's; a core without an owner knows no online ids.
    void handle_web_request(const WebRequest& request, WebResponse& response, const char* source);

private:
    CDorvex* owner_;
};
