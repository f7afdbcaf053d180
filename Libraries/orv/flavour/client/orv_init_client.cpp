// The client library's start-up. SQLite belongs to the host program that
// loaded the library: it is never configured or shut down here. Every first
// start-up reads the client configuration anew, replacing the server list and
// the query-execution flag of an earlier one.
#include "orv/library/orv_library.h"
#include "orv/name/client_config.h"

namespace orv {

int OrvInit() {
    library::Acquire(
        library::StartOptions{.ownsSqlite = false, .afterStartUp = ReadClientConfiguration});
    return 1;
}

} // namespace orv
