/*
 * Forwards the field interface to SQLite: apart from one text path in SqlResult, each method is a
 * single call on the handle its object was built with. The objects keep no copy of the value, so
 * they are usable only while that handle is, and a pointer from Text belongs to SQLite and can be
 * invalidated by a later conversion or step. The results of the bind calls are dropped, so a
 * setter cannot tell its caller that it failed.
 */
#include "orv/sql/sql_field.h"

#include <cstring>

namespace orv {

bool SqlValue::IsNull() {
    return sqlite3_value_type(value_) == SQLITE_NULL;
}
int SqlValue::Length() {
    return sqlite3_value_bytes(value_);
}
const unsigned char* SqlValue::Text() {
    // The blob accessor returns a blob's bytes unconverted, while a number is first turned into
    // text. A zero-length blob gives a null pointer, so only IsNull tells it from NULL.
    return static_cast<const unsigned char*>(sqlite3_value_blob(value_));
}
std::int64_t SqlValue::Int64() {
    return sqlite3_value_int64(value_);
}
double SqlValue::Double() {
    return sqlite3_value_double(value_);
}

bool SqlColumn::IsNull() {
    return sqlite3_column_type(statement_, index_) == SQLITE_NULL;
}
int SqlColumn::Length() {
    return sqlite3_column_bytes(statement_, index_);
}
const unsigned char* SqlColumn::Text() {
    return static_cast<const unsigned char*>(sqlite3_column_blob(statement_, index_));
}
std::int64_t SqlColumn::Int64() {
    return sqlite3_column_int64(statement_, index_);
}
double SqlColumn::Double() {
    return sqlite3_column_double(statement_, index_);
}
void SqlColumn::SetNull() {
    sqlite3_bind_null(statement_, index_);
}
void SqlColumn::SetText(const char* bytes, int length, SqlDestructor destructor) {
    sqlite3_bind_text(statement_, index_, bytes, length, destructor);
}
void SqlColumn::SetBlob(const void* bytes, int length, SqlDestructor destructor) {
    sqlite3_bind_blob(statement_, index_, bytes, length, destructor);
}
void SqlColumn::SetInt64(std::int64_t value) {
    sqlite3_bind_int64(statement_, index_, value);
}
void SqlColumn::SetDouble(double value) {
    sqlite3_bind_double(statement_, index_, value);
}

void SqlResult::SetText(const char* bytes, int length, SqlDestructor destructor) {
    // A short text to be copied goes to SQLite with its terminating NUL, so
    // SQLite keeps it terminated and reading it back as a C string needs no
    // second copy. A text holding a NUL byte keeps its length as given.
    constexpr int kShortText = 255;
    // Only a transient text may take this path, because the terminated copy lives on the stack;
    // with another destructor SQLite has to receive the original pointer.
    if (destructor == SQLITE_TRANSIENT && bytes != nullptr && length >= 0 && length <= kShortText &&
        std::memchr(bytes, 0, static_cast<std::size_t>(length)) == nullptr) {
        char terminated[kShortText + 1];
        std::memcpy(terminated, bytes, static_cast<std::size_t>(length));
        terminated[length] = '\0';
        // Length -1 makes SQLite measure up to the NUL, which is why a text with an inner NUL was
        // excluded above: it would be cut there.
        sqlite3_result_text(context_, terminated, -1, SQLITE_TRANSIENT);
        return;
    }
    sqlite3_result_text(context_, bytes, length, destructor);
}
void SqlResult::SetBlob(const void* bytes, int length, SqlDestructor destructor) {
    sqlite3_result_blob(context_, bytes, length, destructor);
}
void SqlResult::SetInt64(std::int64_t value) {
    sqlite3_result_int64(context_, value);
}
void SqlResult::SetDouble(double value) {
    sqlite3_result_double(context_, value);
}

} // namespace orv
