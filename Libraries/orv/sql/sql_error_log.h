// Where the SQL layer's error lines go. Library start-up attaches the
// library's error log; without a writer the lines are dropped.
#pragma once

namespace orv {

using ErrorLineWriter = void (*)(const char* line);

// Safe to call from any thread.
void SetSqlErrorLog(ErrorLineWriter writer);

// Formats one line (cut to 255 characters) and hands it to the writer.
void LogSqlError(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace orv
