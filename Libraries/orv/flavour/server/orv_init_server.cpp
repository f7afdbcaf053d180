// The server program's library start-up: it owns SQLite in its process.
#include "orv/library/orv_library.h"

namespace orv {

int OrvInit() {
    library::Acquire(library::StartOptions{.ownsSqlite = true});
    return 1;
}

} // namespace orv
