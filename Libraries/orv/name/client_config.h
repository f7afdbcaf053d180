// The client configuration in orv.ini: where SQL runs and which database
// manager servers serve which client-side paths.
//
//   [client]
//   queryexecution = remote     ; "remote" in any letter case (the default):
//                               ; SQL runs on the server a path maps to; any
//                               ; other value, the empty one too: in this process
//   servers = a,b               ; sections naming one server each
//   [a]
//   transport = TCP             ; only TCP (any case) is served; other sections are skipped
//   server = host               ; default: the section name
//   port = 1022                 ; 0 or a value that is no 16-bit number: 1022
//   clientpath = \\srv1\data    ; client-side prefix, default "\\" (every UNC path)
//   serverpath = D:\orvdata     ; server-side folder replacing the prefix, default none
//
// A file that is missing or cannot be parsed reads as an empty configuration:
// remote execution and no servers.
#pragma once

#include "orv/name/serverinfo.h"

#include <string>

namespace orv {

// The file the client configuration comes from: the path FindConfigFile
// found, or the bare name "orv.ini" when it found none.
std::string ClientConfigFile();

// Sets the process-wide query-execution flag from client.queryexecution of `file`.
void ReadQueryExecution(const std::string& file);
// True when SQL runs in this process even for paths that map to a server.
// False until a configuration has been read.
bool QueryExecutionLocal();

// Fills `list` with the servers of `file`, replacing what it held. Names of
// client.servers are split at commas and used as they are (blanks included);
// empty names are skipped; each entry goes to the head of the list, so the
// list is searched in reverse order of client.servers.
void ReadServerList(const std::string& file, Cserverinfolist& list);

// The client's start-up: both of the above from ClientConfigFile(), into the
// process-wide flag and server list.
void ReadClientConfiguration();

} // namespace orv
