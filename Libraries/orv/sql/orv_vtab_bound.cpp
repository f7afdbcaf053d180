/*
 * Turns a value that SQL compares a key column with into stored bytes that bound a key scan, and
 * decides whether that bound may be used. MakeVtabBound follows the value along two paths:
 * SqlComparable::Of keeps what SQL compares, while the column's codec writes the image and reads
 * it back into a CapturedField. The bound stands when both results are equal after the column's
 * affinity; ranges on text are then widened where needed. Conversions work on ValueCopy
 * duplicates, so the caller's value is not converted, and no state is kept between calls.
 */
#include "orv/sql/orv_vtab_bound.h"

#include "orv/sql/orv_vtab_plan.h"
#include "orv/sql/sql_field.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orv {
namespace {

constexpr std::uint8_t kBlank = ' ';

bool Numeric(SqlAffinity affinity) {
    return affinity == SqlAffinity::Numeric || affinity == SqlAffinity::Integer ||
           affinity == SqlAffinity::Real;
}

// A private copy of an argument, which the affinity may convert.
class ValueCopy {
public:
    explicit ValueCopy(sqlite3_value* value) : copy_(sqlite3_value_dup(value)) {
        // sqlite3_value_dup answers null when memory runs out; throwing here means that a
        // constructed copy holds a value and Get needs no null check.
        if (copy_ == nullptr)
            throw std::bad_alloc();
    }
    ~ValueCopy() { sqlite3_value_free(copy_); }
    // The destructor frees the value, so a copied wrapper would free it twice.
    ValueCopy(const ValueCopy&) = delete;
    ValueCopy& operator=(const ValueCopy&) = delete;

    sqlite3_value* Get() const { return copy_; }

private:
    sqlite3_value* copy_;
};

// Keeps the value under the type it has now, so the affinity must be applied before the call.
// Members that do not belong to that type stay at their defaults, and NULL leaves them all there.
SqlComparable Capture(sqlite3_value* value) {
    SqlComparable c;
    c.type = sqlite3_value_type(value);
    switch (c.type) {
    case SQLITE_INTEGER:
        c.integer = sqlite3_value_int64(value);
        break;
    case SQLITE_FLOAT:
        c.real = sqlite3_value_double(value);
        break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        const void* p = c.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value))
                                              : sqlite3_value_blob(value);
        // Asked after the pointer, because fetching the text may change its encoding and with it
        // the byte count.
        const int n = sqlite3_value_bytes(value);
        // SQLite hands out a null pointer for a zero-length blob; the bytes then stay empty while
        // the type is kept.
        if (p != nullptr && n > 0)
            c.bytes.assign(static_cast<const char*>(p), static_cast<std::size_t>(n));
        break;
    }
    default:
        break;
    }
    return c;
}

// The value a codec hands out, kept for comparison.
class CapturedField final : public SqlField {
public:
    // The reading half of SqlField is answered as NULL: this object is passed to FromRecord, which
    // delivers a value through the setters.
    bool IsNull() override { return true; }
    int Length() override { return 0; }
    const unsigned char* Text() override { return nullptr; }
    std::int64_t Int64() override { return 0; }
    double Double() override { return 0.0; }
    void SetNull() override { value = SqlComparable{}; }
    void SetText(const char* bytes, int length, SqlDestructor destructor) override {
        Keep(SQLITE_TEXT, bytes, length, destructor);
    }
    void SetBlob(const void* bytes, int length, SqlDestructor destructor) override {
        Keep(SQLITE_BLOB, bytes, length, destructor);
    }
    void SetInt64(std::int64_t v) override {
        value = SqlComparable{};
        value.type = SQLITE_INTEGER;
        value.integer = v;
    }
    void SetDouble(double v) override {
        value = SqlComparable{};
        value.type = SQLITE_FLOAT;
        value.real = v;
    }

    SqlComparable value;

private:
    void Keep(int type, const void* bytes, int length, SqlDestructor destructor) {
        value = SqlComparable{};
        value.type = type;
        if (bytes != nullptr && length > 0)
            value.bytes.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
        // The bytes are copied by now, so ownership ends here as it would with SQLite: a real
        // destructor is called, while the two special markers are not functions to call.
        if (destructor != SQLITE_STATIC && destructor != SQLITE_TRANSIENT)
            destructor(const_cast<void*>(bytes));
    }
};

// A text that SQL's numeric affinity turns into a number: blanks, a decimal
// number with an optional sign, fraction and exponent, blanks.
bool ToNumber(SqlComparable& value) {
    const std::string& text = value.bytes;
    const std::size_t start = text.find_first_not_of(" \t\n\f\r");
    if (start == std::string::npos)
        return false;
    std::size_t end = text.find_last_not_of(" \t\n\f\r") + 1;
    std::size_t i = start;
    if (text[i] == '+' || text[i] == '-')
        ++i;
    // Counts digits on both sides of the point, so ".5" and "5." are numbers but "." and "+" are
    // not.
    std::size_t digits = 0;
    bool whole = true;
    for (; i < end && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        ++digits;
    if (i < end && text[i] == '.') {
        whole = false;
        for (++i; i < end && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            ++digits;
    }
    if (digits == 0)
        return false;
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        whole = false;
        ++i;
        if (i < end && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponent = 0;
        for (; i < end && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            ++exponent;
        if (exponent == 0)
            return false;
    }
    // Anything left before the trailing blanks, as in "12abc", keeps the value a text.
    if (i != end)
        return false;
    // A separate copy is needed: text refers into value, which is reset below before the result is
    // stored.
    const std::string number = text.substr(start, end - start);
    // Without point or exponent the result is an integer: "042" gives 42. When strtoll reports
    // overflow, as for a number of twenty nines, the text falls through and becomes a real.
    if (whole) {
        errno = 0;
        char* stop = nullptr;
        const long long v = std::strtoll(number.c_str(), &stop, 10);
        if (errno == 0 && *stop == '\0') {
            value = SqlComparable{};
            value.type = SQLITE_INTEGER;
            value.integer = v;
            return true;
        }
    }
    const double d = std::strtod(number.c_str(), nullptr);
    value = SqlComparable{};
    value.type = SQLITE_FLOAT;
    value.real = d;
    return true;
}

// A value handed out by a codec, after the column's affinity.
void ApplyAffinity(SqlComparable& value, SqlAffinity affinity) {
    if (affinity == SqlAffinity::Text &&
        (value.type == SQLITE_INTEGER || value.type == SQLITE_FLOAT)) {
        // A real keeps a decimal point, so 5.0 becomes "5.0", whereas the integer 5 becomes "5".
        char* text = value.type == SQLITE_INTEGER
                         ? sqlite3_mprintf("%lld", static_cast<long long>(value.integer))
                         : sqlite3_mprintf("%!.15g", value.real);
        if (text == nullptr)
            throw std::bad_alloc();
        SqlComparable converted;
        converted.type = SQLITE_TEXT;
        converted.bytes = text;
        sqlite3_free(text);
        value = std::move(converted);
    } else if (Numeric(affinity) && value.type == SQLITE_TEXT) {
        ToNumber(value);
    }
}

// SQL's = between an integer and a real: exact.
bool SameNumber(std::int64_t i, double r) {
    // Checked before the cast below, which is undefined for a real outside the 64-bit range;
    // written so that NaN fails as well. The upper limit is excluded because 2^63 itself does not
    // fit.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
        return false;
    // Both directions are needed: 9007199254740993 rounds to the real 9007199254740992, which
    // would pass the first test, but converting that real back gives a different integer.
    return static_cast<double>(i) == r && static_cast<std::int64_t>(r) == i;
}

} // namespace

SqlComparable SqlComparable::Of(sqlite3_value* value, SqlAffinity affinity) {
    ValueCopy copy(value);
    if (affinity == SqlAffinity::Text) {
        const int type = sqlite3_value_type(copy.Get());
        if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
            SqlComparable c;
            c.type = SQLITE_TEXT;
            const auto* text = sqlite3_value_text(copy.Get());
            if (text == nullptr)
                throw std::bad_alloc();
            c.bytes.assign(reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sqlite3_value_bytes(copy.Get())));
            return c;
        }
    } else if (Numeric(affinity)) {
        // Converts the copy in place when its text looks like a number; a text such as "abc" stays
        // text and is compared as such.
        sqlite3_value_numeric_type(copy.Get());
    }
    return Capture(copy.Get());
}

bool SqlComparable::operator==(const SqlComparable& other) const {
    const bool number = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
    const bool otherNumber = other.type == SQLITE_INTEGER || other.type == SQLITE_FLOAT;
    if (number && otherNumber) {
        if (type == SQLITE_INTEGER && other.type == SQLITE_INTEGER)
            return integer == other.integer;
        if (type == SQLITE_FLOAT && other.type == SQLITE_FLOAT)
            return real == other.real;
        return type == SQLITE_INTEGER ? SameNumber(integer, other.real)
                                      : SameNumber(other.integer, real);
    }
    // Reached when at least one side is not a number: the text "5" and the integer 5 differ here,
    // so affinity has to be applied to both sides beforehand.
    if (type != other.type)
        return false;
    if (type == SQLITE_TEXT || type == SQLITE_BLOB)
        return bytes == other.bytes;
    return type == SQLITE_NULL; // NULL is never equal, but never asked either
}

BoundUse MakeVtabBound(const OrvVtabColumn& column, sqlite3_value* value, int& op,
                       std::uint8_t* image) {
    // Taken before op can be changed below; it also fixes what a refusal means for the rest of the
    // method.
    const bool equality = op == kOpEq;
    const BoundUse refused = equality ? BoundUse::NoRows : BoundUse::Skip;
    const int type = sqlite3_value_type(value);
    if (column.affinity == SqlAffinity::Blob ||
        (column.affinity == SqlAffinity::Text && (type == SQLITE_INTEGER || type == SQLITE_FLOAT)))
        return BoundUse::Skip;
    const SqlComparable wanted = SqlComparable::Of(value, column.affinity);

    // The codec sees the value after the affinity, as SQL compares it.
    ValueCopy copy(value);
    if (Numeric(column.affinity))
        sqlite3_value_numeric_type(copy.Get());
    SqlValue argument(copy.Get());
    const OrvField& codec = *column.codec;
    if (codec.ToRecord(&argument, image) != status::Ok)
        return refused;
    CapturedField back;
    if (codec.FromRecord(&back, image) != status::Ok)
        return refused;
    ApplyAffinity(back.value, column.affinity);
    // The round trip proves that the image stands for exactly the wanted value. If 12.5 came back
    // as 12, using the image would bound the key at the wrong place.
    if (!(back.value == wanted))
        return refused;

    // The widening below concerns padded texts; for the others the image is already the exact
    // bound.
    if (equality || dynamic_cast<const OrvTextField*>(&codec) == nullptr ||
        wanted.type != SQLITE_TEXT)
        return BoundUse::Apply;
    const int width = column.Width();
    const int length = static_cast<int>(wanted.bytes.size());
    // For > "ab" in a column of width 4 the image becomes "ab" and two zero bytes, under GE. A
    // stored "ab", tab, "c" is then still inside the range, though it sorts below "ab" with its
    // blanks. A text that fills the column has no padding and keeps its operator.
    if ((op == kOpGt || op == kOpGe) && length < width) {
        // Longer texts with bytes below the blank sort below the padding.
        std::memset(image + length, 0x00, static_cast<std::size_t>(width - length));
        op = kOpGe;
    }
    if (op == kOpLt || op == kOpLe) {
        for (int i = 0; i < length; ++i) {
            // For < "a", tab, "b" in width 5, the tab at index 1 is below the blank, so the image
            // becomes "a" and four blanks, under LE. The stored "a", smaller in SQL but greater in
            // the key, stays in range.
            if (static_cast<std::uint8_t>(wanted.bytes[static_cast<std::size_t>(i)]) < kBlank) {
                // Its shorter prefixes, padded, sort above it.
                std::memset(image + i, kBlank, static_cast<std::size_t>(width - i));
                op = kOpLe;
                break;
            }
        }
    }
    return BoundUse::Apply;
}

} // namespace orv
