// Posts of a request document to a running daemon: the daemon of this machine
// (-b, -r) or the daemon that requests are forwarded to (forward mode).
#pragma once

#include <cstddef>
#include <string>

// The header lines of every post.
inline constexpr char kDaemonPostHeaders[] =
    "Content-Type: application/xml; charset=ISO-8859-1\r\nConnection: close\r\n";

// The largest reply taken from a daemon: the daemon's own limit of a request.
inline constexpr std::size_t kMaxDaemonReply = 16777216;

// Posts text to url and returns the HTTP status; 503 when the daemon cannot be
// reached, the post cannot be sent or no response comes back (each logged as
// an error with the client's error). With a reply string, a 2xx reply's body
// is appended to it (a failing read, or a body over kMaxDaemonReply bytes, is
// logged and gives 503), and another status is logged. Without one, nothing
// is read.
int post_to_daemon(const std::string& url, const std::string& text, std::string* reply);
