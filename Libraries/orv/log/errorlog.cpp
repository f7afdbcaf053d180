/*
 * Builds the logger on the first call, which C++ makes thread-safe.
 */
#include "orv/log/errorlog.h"

namespace orv {

Clogger& LibraryErrorLog() {
    static Clogger log;
    return log;
}

} // namespace orv
