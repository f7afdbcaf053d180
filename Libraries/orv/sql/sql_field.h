// SqlField: the one interface through which the record-file side exchanges a
// single value with SQL, and its implementations over SQLite.
//
// The destructor argument of SetText and SetBlob follows SQLite's convention:
// SQLITE_TRANSIENT makes the receiver copy the bytes before it returns,
// SQLITE_STATIC (null) means the bytes stay valid as long as needed, any other
// function is called by the receiver to release them. Callers take Text before
// Length, as SQLite asks when a value's form may be converted.
//
// Every implementation is a small value object built on the stack and passed by
// pointer for one call; nothing is ever deleted through an SqlField pointer.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace orv {

using SqlDestructor = sqlite3_destructor_type;

class SqlField {
public:
    virtual bool IsNull() = 0;
    virtual int Length() = 0;
    virtual const unsigned char* Text() = 0;
    virtual std::int64_t Int64() = 0;
    virtual double Double() = 0;
    virtual void SetNull() = 0;
    virtual void SetText(const char* bytes, int length, SqlDestructor destructor) = 0;
    virtual void SetBlob(const void* bytes, int length, SqlDestructor destructor) = 0;
    virtual void SetInt64(std::int64_t value) = 0;
    virtual void SetDouble(double value) = 0;

protected:
    SqlField() = default;
    SqlField(const SqlField&) = default;
    SqlField& operator=(const SqlField&) = default;
    ~SqlField() = default;
};

// One SQLite argument value; read-only (the setters do nothing).
class SqlValue final : public SqlField {
public:
    explicit SqlValue(sqlite3_value* value) : value_(value) {}

    bool IsNull() override;
    int Length() override;
    const unsigned char* Text() override;
    std::int64_t Int64() override;
    double Double() override;
    void SetNull() override {}
    void SetText(const char*, int, SqlDestructor) override {}
    void SetBlob(const void*, int, SqlDestructor) override {}
    void SetInt64(std::int64_t) override {}
    void SetDouble(double) override {}

private:
    sqlite3_value* value_;
};

// A prepared statement and an index: the getters read result column `index`
// (0-based), the setters bind parameter `index` (1-based). The user picks the
// index for the role. Values SQLite refuses are not reported.
class SqlColumn final : public SqlField {
public:
    SqlColumn(sqlite3_stmt* statement, int index) : statement_(statement), index_(index) {}

    bool IsNull() override;
    int Length() override;
    const unsigned char* Text() override;
    std::int64_t Int64() override;
    double Double() override;
    void SetNull() override;
    void SetText(const char* bytes, int length, SqlDestructor destructor) override;
    void SetBlob(const void* bytes, int length, SqlDestructor destructor) override;
    void SetInt64(std::int64_t value) override;
    void SetDouble(double value) override;

private:
    sqlite3_stmt* statement_;
    int index_;
};

// The result of a virtual-table column: write-only, the getters are constant
// (NULL, length 0, no bytes, 0, 0.0).
class SqlResult final : public SqlField {
public:
    explicit SqlResult(sqlite3_context* context) : context_(context) {}

    bool IsNull() override { return true; }
    int Length() override { return 0; }
    const unsigned char* Text() override { return nullptr; }
    std::int64_t Int64() override { return 0; }
    double Double() override { return 0.0; }
    // SQLite starts every column result as NULL; nothing to do.
    void SetNull() override {}
    void SetText(const char* bytes, int length, SqlDestructor destructor) override;
    void SetBlob(const void* bytes, int length, SqlDestructor destructor) override;
    void SetInt64(std::int64_t value) override;
    void SetDouble(double value) override;

private:
    sqlite3_context* context_;
};

} // namespace orv
