// The SqlField implementations of remote SQL: SqlSendField writes a value
// into a request as one SQL wire value, SqlReceiveField holds one value of a
// received row. The field codecs bind parameters and take columns through
// them exactly as through the fields of a local statement.
#pragma once

#include "orv/os/status.h"
#include "orv/sql/sql_field.h"
#include "orv/wire/combuffer.h"

#include <cstdint>

namespace qzsetup {

// Appends what its setters are given to a parameter buffer, one SQL wire
// value per call; its getters report NULL. A text or blob longer than a wire
// value carries (65535 bytes) is not written: Result() then answers 209, so
// the caller can take the binding back. The bytes of SetText and SetBlob are
// released afterwards through their destructor unless it is SQLITE_STATIC or
// SQLITE_TRANSIENT.
class SqlSendField final : public orv::SqlField {
public:
    explicit SqlSendField(orv::Ccombuffer& buffer) : buffer_(buffer) {}

    bool IsNull() override { return true; }
    int Length() override { return 0; }
    const unsigned char* Text() override { return nullptr; }
    std::int64_t Int64() override { return 0; }
    double Double() override { return 0.0; }
    void SetNull() override;
    void SetText(const char* bytes, int length, orv::SqlDestructor destructor) override;
    void SetBlob(const void* bytes, int length, orv::SqlDestructor destructor) override;
    void SetInt64(std::int64_t value) override;
    void SetDouble(double value) override;

    // 0, or the status of a value that could not be written.
    orv::Status Result() const { return result_; }

private:
    orv::Ccombuffer& buffer_;
    orv::Status result_ = orv::status::Ok;
};

// One value of a received row: NULL, a text or blob (a NUL-terminated copy in
// SQLite's memory), a 64-bit integer or a double. A number asked for its
// bytes is rendered as SQLite renders it ("%lld", "%!.15g") and the text
// kept. A text or blob read as a number follows the C library's conversion;
// a double read as an integer is cut toward zero and held within the 64-bit
// range. A copy that cannot be allocated leaves the value NULL and sets
// CopyFailed().
class SqlReceiveField final : public orv::SqlField {
public:
    SqlReceiveField() = default;
    ~SqlReceiveField();
    SqlReceiveField(SqlReceiveField&& other) noexcept;
    SqlReceiveField& operator=(SqlReceiveField&& other) noexcept;
    SqlReceiveField(const SqlReceiveField&) = delete;
    SqlReceiveField& operator=(const SqlReceiveField&) = delete;

    bool IsNull() override { return type_ == kNull; }
    int Length() override;
    const unsigned char* Text() override;
    std::int64_t Int64() override;
    double Double() override;
    void SetNull() override;
    void SetText(const char* bytes, int length, orv::SqlDestructor destructor) override;
    void SetBlob(const void* bytes, int length, orv::SqlDestructor destructor) override;
    void SetInt64(std::int64_t value) override;
    void SetDouble(double value) override;

    // The wire type code of the value held (0 NULL .. 4 double).
    std::uint16_t Type() const { return type_; }
    // The last text or blob could not be copied.
    bool CopyFailed() const { return copyFailed_; }

private:
    static constexpr std::uint16_t kNull = 0;

    void SetBytes(std::uint16_t type, const void* bytes, int length, orv::SqlDestructor destructor);
    void FreeBytes();
    // Renders a number held without bytes; false when there is nothing to show.
    bool Render();

    std::uint16_t type_ = kNull;
    std::uint32_t length_ = 0;
    char* bytes_ = nullptr;
    std::int64_t integer_ = 0;
    double real_ = 0.0;
    bool copyFailed_ = false;
};

} // namespace qzsetup
