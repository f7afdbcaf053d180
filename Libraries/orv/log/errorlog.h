// The record-file library's error log: one process-wide logger that takes the
// library's error lines. It starts with the file LOGFILE names; a server points
// it at its own error-log file with SetFile.
#pragma once

#include "orv/log/clogger.h"

namespace orv {

Clogger& LibraryErrorLog();

} // namespace orv
