// The update check: the daemon reports this installation to the update
// service ([UpdateCheck] UpdateUrl) and, when the service sends a new program,
// downloads it beside the running one (its name followed by ".tmp"), verifies
// its length and SHA-1 and starts it with -_, which replaces the installed
// service's program (service_replace.h). The reply's X-QZMail-Active header
// switches the mail sender on or off.
//
// The check posts and downloads only over HTTPS, with the peer's certificate
// and host name verified against the system's trust store: the document
// carries the company's credential, and the download is run. An UpdateUrl
// that is not https is refused before anything is posted, and the client
// never follows a redirect from https to http.
//
// One check runs at a time in the process: a periodic check and one asked for
// by a request wait for each other, so that neither hashes, nor launches, the
// other's half-written download.
//
// A check ends with a status: 2xx when a new program was downloaded, verified
// and started; 404 when the service has none; 500 when the request folder
// names no company folder; 503 for every other failure of the daemon's own;
// otherwise the service's status. Each failure is logged ("Update Check: ...")
// and nothing is retried within a check.
#pragma once

#include <optional>
#include <string>

// One check of the running program, for a caller that set the status to 200
// (or another 2xx); the check goes on only while the status stays 2xx.
// Returns true.
bool check_for_update(int& status);
// The same check of the program at program_path (the running program's path
// above; tests name a copy). The download is program_path followed by ".tmp".
bool check_for_update(const std::string& program_path, int& status);

// Posts the document to UpdateUrl and, on a 2xx reply, writes the body to
// the download path and verifies it (Content-Length, ETag). mail_flag
// receives the first character of the reply's X-QZMail-Active header (the
// NUL character for an empty value), or nothing when the header is absent.
void post_update_request(const std::string& document, int& status, const std::string& download_path,
                         std::optional<char>& mail_flag);

// Makes the download executable and starts it, detached, with -_; a failure
// sets the status to 503.
void launch_update(const std::string& download_path, int& status);
