// The one-shot posts to the daemon running on this machine: -b (one request)
// and -r (one runtime command). Both post to "/raw" on the [Server] Port of
// localhost a request in the urn:skarvel namespace, version 1.3, with
// discard-response="Y".
#pragma once

#include <cstdint>
#include <string>

// "http://localhost:<port>/raw", followed by "?qzco=<company>" when the
// company is above 0.
std::string local_post_url(std::int32_t port, int company);

// The request document that asks the running daemon to run one runtime
// command: one cmd element with the escaped command.
std::string runtime_command_request(const std::string& command);

// The request document that asks the running daemon to serve one request: an
// element named by the (escaped) request name holding an empty dummy element,
// and, with a priority, the attribute priority with that value (its one
// leading blank dropped, escaped as an attribute value).
std::string single_request_document(const std::string& name, const char* priority);

// The -b mode: posts single_request_document to the local daemon for the
// company, not waiting for a reply (failures are logged). Returns true.
bool run_single_command(int company, const char* name, const char* priority);
