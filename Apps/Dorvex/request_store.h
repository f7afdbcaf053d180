// The unique-request store and FATAL mode.
//
// A request that carries a guid is run at most once: its guid is recorded in
// dx_requests before it is processed (status null while it runs), and its
// final status and reply are stored afterwards. A repeated delivery gets the
// stored outcome instead of a second run; one that arrives while the first
// still runs gets 503. Requests from the site itself (source "LOCAL": request
// files and clients on the loopback or a private network) are run again while
// the stored status is not a success.
//
// A unique request that reached a runtime process and failed leaves its text
// in the request folder: "<guid>.ERR" for a 4xx status, "<guid>.FTL" for any
// other failure. The latter leaves the site's state in doubt: the daemon
// enters FATAL mode, creates the marker file FATAL in the request folder and
// refuses unique requests from outside the site (503) until someone removes
// the marker; the request-folder loop looks for it on every pass. The marker
// outlives the process, so a restart finds the mode on again.
//
// Every operation prepares and finalises its own statements on the shared
// connection (serialized mode), so the loop's thread and the worker threads
// call them at once; two deliveries of one guid are told apart by the
// table's primary key.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

// FATAL mode: unique requests from outside the site are refused.
extern std::atomic<bool> g_fatal_mode;

// The store's statements, each prepared for one call on g_database with its
// parameters bound by position: record (guid), fetch (guid), update (status,
// reply, guid), delete (guid).
extern const char kRecordRequestSql[];
extern const char kFetchRequestSql[];
extern const char kUpdateRequestSql[];
extern const char kDeleteRequestSql[];

// The reply to a refused repeat of a request whose reply is discarded.
inline constexpr char kEmptyResponse[] = "<?xml version=\"1.0\"?><response/>";

// The marker file of FATAL mode in the request folder (found ignoring case).
inline constexpr char kFatalMarkerName[] = "FATAL";

// Records the guid before its request is processed. Returns true when the
// request must not be processed: status and reply are then final (a refusal,
// a database failure, or a stored outcome replayed). discard: the request's
// reply is discarded; source: "LOCAL" for the site's own requests, another
// text or null for requests from outside.
bool record_request_guid(const std::string& guid, int& status, std::string& reply, bool discard,
                         const char* source);

// Stores the outcome of a request recorded by record_request_guid (or deletes
// its row when it failed before reaching a runtime process and came from
// outside, so that a later delivery runs it), and writes the error file of a
// sent request that failed. text: the request as received; sent: some of it
// reached a runtime process. A discarded request from outside that failed
// after it was sent is answered 204 with kEmptyResponse.
void finish_request_guid(const std::string& guid, int& status, std::string& reply, bool discard,
                         const char* source, const char* text, bool sent);

// Enters FATAL mode when the marker is in the request folder, and leaves it
// when the folder is known to hold no marker. At start-up and on every pass of
// the request-folder loop.
void check_fatal_mode();

// Whether a guid may name an error file: not empty, not "." or "..", and
// without '\', '/' or ':'.
bool guid_names_file(std::string_view guid);
