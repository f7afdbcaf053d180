/*
 * Keeps the last error text of a database or statement as a SQLite-allocated string, replaced on
 * each failure and freed by the destructor.
 */
#include "orv/sql/orv_database.h"

#include <sqlite3.h>

#include <cstdarg>

namespace orv {
namespace {

// Formats before freeing, because an argument may point into the old text.
void Replace(char*& text, const char* format, va_list args) {
    char* next = sqlite3_vmprintf(format, args);
    sqlite3_free(text);
    text = next;
}

} // namespace

COrvDatabase::~COrvDatabase() {
    sqlite3_free(errorText_);
}

void COrvDatabase::SetErrorText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Replace(errorText_, format, args);
    va_end(args);
}

COrvStatement::~COrvStatement() {
    sqlite3_free(errorText_);
}

void COrvStatement::SetErrorText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Replace(errorText_, format, args);
    va_end(args);
}

} // namespace orv
