/*
 * Carries SQL values in two directions. The sending field writes each value straight into a wire
 * buffer and keeps the status of a failed text or blob write in result_. The receiving field
 * stores one value, and type_ tells which member holds it: bytes_ for text and blob, integer_ or
 * real_ for numbers. Its readers convert on demand, and a number's text is made once and kept
 * until the value changes. Bytes that come with a destructor are released after they have been
 * written or copied.
 */
#include "QZSetup/remote_sql_fields.h"

#include "orv/sql/sql_wire_value.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace qzsetup {

using orv::Status;

namespace {

using orv::SqlDestructor;
using orv::SqlValueType;

constexpr auto kText = static_cast<std::uint16_t>(SqlValueType::Text);
constexpr auto kBlob = static_cast<std::uint16_t>(SqlValueType::Blob);
constexpr auto kInteger = static_cast<std::uint16_t>(SqlValueType::Integer);
constexpr auto kDouble = static_cast<std::uint16_t>(SqlValueType::Double);

// Releases bytes handed over with a destructor of their own.
void Release(const void* bytes, SqlDestructor destructor) {
    // These two are marker values, not functions that can be called.
    if (destructor != SQLITE_STATIC && destructor != SQLITE_TRANSIENT)
        destructor(const_cast<void*>(bytes));
}

// Drops the fraction (3.9 gives 3, -3.9 gives -3) and clamps at the ends (1e19 gives the largest
// integer). Casting a NaN or a value out of range would be undefined, so those cases come first.
std::int64_t Truncate(double value) {
    // 2^63: the first double above every 64-bit integer.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isnan(value))
        return 0;
    if (value <= -kLimit)
        return std::numeric_limits<std::int64_t>::min();
    if (value >= kLimit)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

} // namespace

// ---- SqlSendField ----

void SqlSendField::SetNull() {
    orv::WriteSqlNull(buffer_);
}

void SqlSendField::SetText(const char* bytes, int length, SqlDestructor destructor) {
    // A negative length writes an empty text. Only a failure is stored, so a later good write does
    // not hide it.
    const Status s = orv::WriteSqlText(buffer_, bytes, length < 0 ? 0 : std::size_t(length));
    if (s != orv::status::Ok)
        result_ = s;
    Release(bytes, destructor);
}

void SqlSendField::SetBlob(const void* bytes, int length, SqlDestructor destructor) {
    const Status s = orv::WriteSqlBlob(buffer_, bytes, length < 0 ? 0 : std::size_t(length));
    if (s != orv::status::Ok)
        result_ = s;
    Release(bytes, destructor);
}

void SqlSendField::SetInt64(std::int64_t value) {
    orv::WriteSqlInt64(buffer_, value);
}

void SqlSendField::SetDouble(double value) {
    orv::WriteSqlDouble(buffer_, value);
}

// ---- SqlReceiveField ----

SqlReceiveField::~SqlReceiveField() {
    FreeBytes();
}

SqlReceiveField::SqlReceiveField(SqlReceiveField&& other) noexcept
    : type_(other.type_), length_(other.length_), bytes_(std::exchange(other.bytes_, nullptr)),
      integer_(other.integer_), real_(other.real_), copyFailed_(other.copyFailed_) {
    // The source becomes a null value: a text type without bytes would make Int64 and Double parse
    // a null pointer.
    other.type_ = kNull;
    other.length_ = 0;
}

SqlReceiveField& SqlReceiveField::operator=(SqlReceiveField&& other) noexcept {
    if (this != &other) {
        FreeBytes();
        type_ = std::exchange(other.type_, kNull);
        length_ = std::exchange(other.length_, 0);
        bytes_ = std::exchange(other.bytes_, nullptr);
        integer_ = other.integer_;
        real_ = other.real_;
        copyFailed_ = other.copyFailed_;
    }
    return *this;
}

// Leaves type_ as it is, so a caller must set a type that fits right after.
void SqlReceiveField::FreeBytes() {
    sqlite3_free(bytes_);
    bytes_ = nullptr;
    length_ = 0;
}

// Makes sure bytes_ holds a text; text and blob values already have one. type_ stays numeric, so
// Int64 and Double still read the exact number and not its text. False for a null value or when
// the allocation fails.
bool SqlReceiveField::Render() {
    if (bytes_ != nullptr)
        return true;
    // The "!" flag keeps a decimal point, so the double 2 becomes "2.0" while the integer 2
    // becomes "2".
    if (type_ == kInteger)
        bytes_ = sqlite3_mprintf("%lld", static_cast<long long>(integer_));
    else if (type_ == kDouble)
        bytes_ = sqlite3_mprintf("%!.15g", real_);
    if (bytes_ == nullptr)
        return false;
    length_ = static_cast<std::uint32_t>(std::strlen(bytes_));
    return true;
}

int SqlReceiveField::Length() {
    return Render() ? static_cast<int>(length_) : 0;
}

const unsigned char* SqlReceiveField::Text() {
    return Render() ? reinterpret_cast<const unsigned char*>(bytes_) : nullptr;
}

std::int64_t SqlReceiveField::Int64() {
    switch (type_) {
    case kText:
    case kBlob:
        // bytes_ is set for both types, since SetBytes assigns the type only after a successful
        // copy. Parsing stops at the first character that does not fit: "12abc" gives 12, "3.9"
        // gives 3.
        return std::strtoll(bytes_, nullptr, 10);
    case kInteger:
        return integer_;
    case kDouble:
        return Truncate(real_);
    default:
        return 0;
    }
}

double SqlReceiveField::Double() {
    switch (type_) {
    case kText:
    case kBlob:
        return std::strtod(bytes_, nullptr);
    case kInteger:
        return static_cast<double>(integer_);
    case kDouble:
        return real_;
    default:
        return 0.0;
    }
}

void SqlReceiveField::SetNull() {
    FreeBytes();
    copyFailed_ = false;
    type_ = kNull;
}

void SqlReceiveField::SetBytes(std::uint16_t type, const void* bytes, int length,
                               SqlDestructor destructor) {
    FreeBytes();
    const std::uint32_t n = length < 0 ? 0 : static_cast<std::uint32_t>(length);
    // The extra byte holds the terminator that the number parsers rely on, and gives an empty text
    // a non-null bytes_, unlike a null value.
    auto* copy = static_cast<char*>(sqlite3_malloc64(std::uint64_t(n) + 1));
    copyFailed_ = copy == nullptr;
    if (copy == nullptr) {
        // A failed copy reads as null; copyFailed_ tells it apart from a real one.
        type_ = kNull;
    } else {
        if (n > 0)
            std::memcpy(copy, bytes, n);
        copy[n] = '\0';
        bytes_ = copy;
        length_ = n;
        type_ = type;
    }
    // Comes last because the destructor may free the source of the copy; it runs after a failed
    // copy too.
    Release(bytes, destructor);
}

void SqlReceiveField::SetText(const char* bytes, int length, SqlDestructor destructor) {
    SetBytes(kText, bytes, length, destructor);
}

void SqlReceiveField::SetBlob(const void* bytes, int length, SqlDestructor destructor) {
    SetBytes(kBlob, bytes, length, destructor);
}

void SqlReceiveField::SetInt64(std::int64_t value) {
    // Also drops the text Render made of an earlier number, which would otherwise be returned for
    // the new one.
    FreeBytes();
    copyFailed_ = false;
    type_ = kInteger;
    integer_ = value;
}

void SqlReceiveField::SetDouble(double value) {
    FreeBytes();
    copyFailed_ = false;
    type_ = kDouble;
    real_ = value;
}

} // namespace qzsetup
