/*
 * The writer pointer is the only state; it is loaded once per call, so the null check and the call
 * use the same writer, which gets a stack buffer valid only during that call.
 */
#include "orv/sql/sql_error_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace orv {
namespace {

std::atomic<ErrorLineWriter> g_errorLog{nullptr};

} // namespace

void SetSqlErrorLog(ErrorLineWriter writer) {
    g_errorLog.store(writer);
}

void LogSqlError(const char* format, ...) {
    const ErrorLineWriter writer = g_errorLog.load();
    if (writer == nullptr)
        return;
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    writer(line);
}

} // namespace orv
