// The pieces of the one-shot posts to the daemon running on this machine
// (-b and -r): the URL they go to and the -r document.
#pragma once

#include <cstdint>
#include <string>

// "http://localhost:<port>/raw", followed by "?qzco=<company>" when the
// company is above 0.
std::string local_post_url(std::int32_t port, int company);

// The request document that asks the running daemon to run one runtime
// command: a request in the urn:skarvel namespace, version 1.3, with
// discard-response="Y", holding one cmd element with the escaped command.
std::string runtime_command_request(const std::string& command);
