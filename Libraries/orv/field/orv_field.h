// Field codecs: convert one record field between its bytes and an SQL value
// reached through SqlField. ToRecord writes the value into the field's bytes,
// FromRecord hands the field's value to the SqlField setters.
//
// Common rules: a NULL value is stored as zero bytes over the whole width.
// 209 (invalid value) is the only failure; ToRecord then writes nothing (but
// the time-stamp writer, which writes first and reports bad digits after) and
// FromRecord sets no value. A value that does not fit its field is refused
// with 209 rather than cut or wrapped.
#pragma once

#include "orv/os/status.h"
#include "orv/sql/sql_field.h"

#include <cstdint>

namespace orv {

// The value of n ASCII digits (n at least 1). A byte below '0' counts as '0', a
// byte above '9' as '9', and either sets `status` to 209 (otherwise unchanged).
std::int64_t ParseDigits(const std::uint8_t* bytes, int n, Status& status);

class OrvField {
public:
    explicit OrvField(std::uint32_t width) : width_(width) {}
    virtual ~OrvField() = default;
    virtual Status ToRecord(SqlField* value, std::uint8_t* bytes) const = 0;
    virtual Status FromRecord(SqlField* value, const std::uint8_t* bytes) const = 0;

    std::uint32_t Width() const { return width_; }

protected:
    std::uint32_t width_;
};

// Text padded with spaces.
class OrvTextField final : public OrvField {
public:
    using OrvField::OrvField;
    Status ToRecord(SqlField* value, std::uint8_t* bytes) const override;
    Status FromRecord(SqlField* value, const std::uint8_t* bytes) const override;
};

// ASCII digits with implied decimals; a signed field carries the sign punched
// into its last byte. SQL side: an integer without decimals, a double with.
class OrvNumField final : public OrvField {
public:
    static constexpr std::uint32_t kMaxWidth = 29;

    OrvNumField(std::uint32_t width, std::int32_t decimals, bool isSigned);
    Status ToRecord(SqlField* value, std::uint8_t* bytes) const override;
    Status FromRecord(SqlField* value, const std::uint8_t* bytes) const override;

    std::int32_t Decimals() const { return decimals_; }
    bool IsSigned() const { return signed_ != 0; }

private:
    // Width 1..29 and decimals 0..width; any other shape refuses every value.
    bool Usable() const;

    std::int32_t decimals_;
    std::uint8_t signed_;
    double scale_; // 10 to the power of decimals
};

// 16-bit two's complement, big-endian.
class OrvComp0Field final : public OrvField {
public:
    OrvComp0Field() : OrvField(2) {}
    Status ToRecord(SqlField* value, std::uint8_t* bytes) const override;
    Status FromRecord(SqlField* value, const std::uint8_t* bytes) const override;
};

// 32-bit two's complement, big-endian.
class OrvComp4Field final : public OrvField {
public:
    OrvComp4Field() : OrvField(4) {}
    Status ToRecord(SqlField* value, std::uint8_t* bytes) const override;
    Status FromRecord(SqlField* value, const std::uint8_t* bytes) const override;
};

// CCYYMMDD as the text YYYY-MM-DD.
class OrvDateField final : public OrvField {
public:
    OrvDateField() : OrvField(8) {}
    Status ToRecord(SqlField* value, std::uint8_t* bytes) const override;
    Status FromRecord(SqlField* value, const std::uint8_t* bytes) const override;
};

// CCYYMMDD as a day number (see calendar.h).
class OrvDaysField final : public OrvField {
public:
    OrvDaysField() : OrvField(8) {}
    Status ToRecord(SqlField* value, std::uint8_t* bytes) const override;
    Status FromRecord(SqlField* value, const std::uint8_t* bytes) const override;
};

// HHMM, or HHMMSS when the width is 6 or more, as HH:MM or HH:MM:SS.
class OrvTimeField final : public OrvField {
public:
    explicit OrvTimeField(std::uint32_t width = 4) : OrvField(width) {}
    Status ToRecord(SqlField* value, std::uint8_t* bytes) const override;
    Status FromRecord(SqlField* value, const std::uint8_t* bytes) const override;
};

// CCYYMMDDHHMM, with SS when the width is 14 or more, as YYYY-MM-DD HH:MM[:SS].
class OrvDatetimeField final : public OrvField {
public:
    explicit OrvDatetimeField(std::uint32_t width = 12) : OrvField(width) {}
    Status ToRecord(SqlField* value, std::uint8_t* bytes) const override;
    Status FromRecord(SqlField* value, const std::uint8_t* bytes) const override;
};

// Minutes since 1980-01-01 00:00 in four base-95 digits (' ' + digit), as the
// text YYYY-MM-DD HH:MM.
class OrvTimestampField final : public OrvField {
public:
    OrvTimestampField() : OrvField(4) {}
    Status ToRecord(SqlField* value, std::uint8_t* bytes) const override;
    Status FromRecord(SqlField* value, const std::uint8_t* bytes) const override;
};

} // namespace orv
