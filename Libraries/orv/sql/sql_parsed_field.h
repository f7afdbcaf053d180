// SqlParsedField: one literal taken from a column declaration text, read
// through the SqlField getters (its setters do nothing).
//
// A literal in single quotes may hold doubled quotes for one quote; after it the
// cursor moves past the closing quote and the one character that follows (the
// delimiter), never past the end of the text. A bare literal runs up to the
// first blank, comma or ')' and the cursor stops at that delimiter.
#pragma once

#include "orv/sql/sql_field.h"

namespace orv {

class SqlParsedField final : public SqlField {
public:
    // Parses one literal at *cursor (a NUL-terminated text) and moves *cursor.
    explicit SqlParsedField(const char** cursor);
    // The literal's copy (SQLite memory) is owned by the field and freed here.
    ~SqlParsedField();
    SqlParsedField(const SqlParsedField&) = delete;
    SqlParsedField& operator=(const SqlParsedField&) = delete;

    bool IsNull() override { return false; }
    int Length() override { return length_; }
    const unsigned char* Text() override;
    // Decimal value: leading white space and a sign accepted, stops at the first
    // non-digit, 0 without digits; a value beyond 64 bits saturates.
    std::int64_t Int64() override;
    // The leading decimal number as the C library reads it (locale-free), 0.0
    // without one; beyond the range of a double it is +-infinity, below it 0.
    double Double() override;
    void SetNull() override {}
    void SetText(const char*, int, SqlDestructor) override {}
    void SetBlob(const void*, int, SqlDestructor) override {}
    void SetInt64(std::int64_t) override {}
    void SetDouble(double) override {}

private:
    char* literal_ = nullptr; // null when the copy could not be made: an empty literal
    int length_ = 0;
};

// Number readers shared with the field codecs; locale-free.
std::int64_t ParseLeadingInt64(const char* text, const char* end);
double ParseLeadingDouble(const char* text, const char* end);

} // namespace orv
