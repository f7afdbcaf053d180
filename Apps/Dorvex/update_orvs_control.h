// What the update server does for a /orvs/ request whose session cookie was
// accepted: it opens the service manager and the database manager server's
// service, then queries, starts or stops that service as the end of the
// target says, and answers with the HTTP status of the reply.
#pragma once

#include <string>
#include <string_view>

// The name the service is opened under (service names compare ignoring case,
// so this finds the service ORVS installs).
inline constexpr char kOrvsServiceName[] = "orvs";

// Handles one /orvs/ target for the peer named by remote (which opens the log
// lines): 200 when the status query finds the service not stopped or the start
// or stop call succeeded; 504 when it is stopped or the call failed; 503 when
// the service manager or the service cannot be opened; 404 when the target
// ends in none of "/status", "/start" and "/stop". Failures are logged with the
// system error number.
unsigned control_orvs_service(std::string_view target, const std::string& remote);
