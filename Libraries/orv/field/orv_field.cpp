/*
 * Converts fixed-width record fields to and from SQL values, with one writer and one reader for
 * each field kind. Each writer first sends NULL to StoreNull, then tests length, range or width
 * before filling the bytes; readers of digit fields test the bytes before calling a setter. The
 * date and time codecs either move characters between the two layouts or, where they need a
 * number, go through ParseDigits and the calendar functions. The codecks change no members after
 * construction, so a result depends on the arguments and on the shape given then. The caller's
 * buffer must hold Width() bytes.
 */
#include "orv/field/orv_field.h"

#include "orv/field/calendar.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace orv {
namespace {

constexpr std::int64_t kTimestampEpochDay = 29220; // 1980-01-01
constexpr std::int64_t kMinutesPerDay = 1440;
// That is 81,450,625 minutes, a little under 155 years after the epoch day.
constexpr std::int64_t kTimestampLimit = 95LL * 95 * 95 * 95; // minutes four digits hold
// Digits whose integer a double holds exactly (below 2 to the power of 53).
constexpr std::uint32_t kExactDigits = 15;

// The value's bytes, taken before its length as SQLite asks.
std::string_view TextOf(SqlField* value) {
    const unsigned char* p = value->Text();
    const int n = value->Length();
    // A null pointer and a length of zero both become an empty view, so callers need to test only
    // size(). The view copies nothing and points into memory the callers do not own.
    if (p == nullptr || n <= 0)
        return {};
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

// SQLITE_TRANSIENT makes SQLite take its own copy, which the callers need: they pass local strings
// or the record buffer itself.
void SetText(SqlField* value, std::string_view text) {
    // Never a null pointer: SQLite takes one as NULL, and "" is a text.
    value->SetText(text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                   SQLITE_TRANSIENT);
}

// No reader turns these zero bytes back into NULL: the binary fields give 0, and the digit fields
// refuse a zero byte with InvalidValue.
Status StoreNull(std::uint8_t* bytes, std::uint32_t width) {
    std::memset(bytes, 0, width);
    return status::Ok;
}

void CopyChars(std::uint8_t* to, std::string_view from, std::size_t at, std::size_t n) {
    std::memcpy(to, from.data() + at, n);
}

// Writes v as `digits` decimal digits (v fits).
void PutDecimal(std::uint8_t* to, std::int64_t v, int digits) {
    // Fills from the last digit backwards, so leading zeros come by themselves: 7 with two digits
    // gives "07". A larger v would lose its high digits, hence the precondition.
    for (int i = digits - 1; i >= 0; --i) {
        to[i] = static_cast<std::uint8_t>('0' + v % 10);
        v /= 10;
    }
}

// Appends v as at least `digits` decimal digits.
void AppendDecimal(std::string& out, std::int64_t v, int digits) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    // The padding depends on the printed length: 7 with two digits gets one zero, while a number
    // already longer than `digits` is appended whole.
    for (int pad = digits - static_cast<int>(res.ptr - buf); pad > 0; --pad)
        out.push_back('0');
    out.append(buf, res.ptr);
}

// Two digits checked, as characters; over `limit` they read as the limit.
void AppendLimited(std::string& out, const std::uint8_t* p, const char* limit) {
    // Comparing characters works as comparing numbers only because callers have run AllDigits
    // first. With limit "12", the digits "13" come out as "12", while "00" passes unchanged.
    if (p[0] > limit[0] || (p[0] == limit[0] && p[1] > limit[1])) {
        out.append(limit, 2);
    } else {
        out.push_back(static_cast<char>(p[0]));
        out.push_back(static_cast<char>(p[1]));
    }
}

bool AllDigits(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

// Adds 1 to a string of decimal digits.
void Increment(std::string& digits) {
    // Carries from the right: "199" becomes "200". When every digit is 9 the loop runs out and a
    // new leading 1 is inserted, so "99" becomes "100" and the string grows.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    digits.insert(digits.begin(), '1');
}

} // namespace

// A bad byte does not stop the loop: "1:3" gives 193 with InvalidValue. Since `status` is never
// set back to Ok, callers can pass one variable through several calls and test it once at the end.
std::int64_t ParseDigits(const std::uint8_t* bytes, int n, Status& status) {
    std::int64_t v = 0;
    for (int i = 0; i < n; ++i) {
        int digit = bytes[i] - '0';
        if (digit < 0) {
            digit = 0;
            status = status::InvalidValue;
        } else if (digit > 9) {
            digit = 9;
            status = status::InvalidValue;
        }
        v = v * 10 + digit;
    }
    return v;
}

// ---- Text

Status OrvTextField::ToRecord(SqlField* value, std::uint8_t* bytes) const {
    if (value->IsNull())
        return StoreNull(bytes, width_);
    const std::string_view text = TextOf(value);
    // The width counts bytes, not characters, so text in a multi-byte encoding may be refused with
    // fewer characters than the width.
    if (text.size() > width_)
        return status::InvalidValue;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty())
        std::memcpy(bytes, text.data(), text.size());
    std::memset(bytes + text.size(), ' ', width_ - text.size());
    return status::Ok;
}

Status OrvTextField::FromRecord(SqlField* value, const std::uint8_t* bytes) const {
    // All trailing spaces are taken as padding, so spaces that ended the original text are lost,
    // and an all-space field gives an empty text rather than NULL.
    std::uint32_t n = width_;
    while (n > 0 && bytes[n - 1] == ' ')
        --n;
    SetText(value, {reinterpret_cast<const char*>(bytes), n});
    return status::Ok;
}

// ---- Number

OrvNumField::OrvNumField(std::uint32_t width, std::int32_t decimals, bool isSigned)
    : OrvField(width), decimals_(decimals), signed_(isSigned ? 1 : 0), scale_(1.0) {
    // Negative decimals skip the loop and leave the scale at 1.0; Usable then refuses the field
    // before the scale is used.
    for (std::int32_t i = 0; i < decimals; ++i)
        scale_ *= 10.0;
}

// Both directions call this before touching digits. It keeps FromRecord inside its kMaxWidth
// arrays and keeps width minus decimals from wrapping below zero; the cast is valid because
// decimals_ >= 0 is tested first.
bool OrvNumField::Usable() const {
    return width_ >= 1 && width_ <= kMaxWidth && decimals_ >= 0 &&
           static_cast<std::uint32_t>(decimals_) <= width_;
}

Status OrvNumField::ToRecord(SqlField* value, std::uint8_t* bytes) const {
    if (value->IsNull())
        return StoreNull(bytes, width_);
    if (!Usable())
        return status::InvalidValue;
    bool negative = false;
    std::string digits; // the magnitude in decimal, no leading zeros
    char buf[400];      // room for the digits of the largest double
    if (decimals_ == 0) {
        const std::int64_t v = value->Int64();
        negative = v < 0;
        // Negating in unsigned arithmetic is defined even for the smallest 64-bit value, whose
        // magnitude 9223372036854775808 does not fit an int64.
        const std::uint64_t magnitude =
            negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        const auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
        digits.assign(buf, res.ptr);
    } else {
        const double d = value->Double() * scale_;
        // Catches infinities and NaN, including a finite value that overflowed when it was scaled.
        if (!std::isfinite(d))
            return status::InvalidValue;
        negative = d < 0;
        const double a = std::fabs(d);
        const double whole = std::floor(a);
        // Fixed format with precision 0 prints the whole number digit by digit with no exponent,
        // so its length can be compared with the width.
        const auto res = std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed, 0);
        if (res.ec != std::errc())
            return status::InvalidValue;
        digits.assign(buf, res.ptr);
        // With two decimals, 0.125 scales to 12.5 and stores 12, while 0.126 scales to 12.6 and
        // stores 13. The carry may add a digit, as 99.6 becomes 100, so the width test has to come
        // after this step.
        if (a - whole > 0.5) // exactly one half rounds down
            Increment(digits);
    }
    // A number with more digits than the field holds is refused, not cut.
    if (digits.size() > width_)
        return status::InvalidValue;
    const std::size_t lead = width_ - digits.size();
    std::memset(bytes, '0', lead);
    std::memcpy(bytes + lead, digits.data(), digits.size());
    // The sign replaces the last digit and takes no byte of its own: -123 in width 5 is first
    // "00123", then "0012L", since '3' + 25 is 'L'. Positive numbers keep their plain last digit.
    if (negative && signed_ != 0) {
        std::uint8_t& last = bytes[width_ - 1];
        last = last == '0' ? '}' : static_cast<std::uint8_t>(last + 25); // '1'..'9' -> 'J'..'R'
    }
    return status::Ok;
}

Status OrvNumField::FromRecord(SqlField* value, const std::uint8_t* bytes) const {
    if (!Usable())
        return status::InvalidValue;
    Status st = status::Ok;
    bool negative = false;
    char digits[kMaxWidth];
    for (std::uint32_t i = 0; i < width_; ++i) {
        std::uint8_t c = bytes[i];
        // Only the last byte of a signed field may hold a sign. '{' and 'A' to 'I' are the
        // positive forms of 0 to 9, which ToRecord does not write but this reader accepts; "0012L"
        // becomes the digits 00123 with `negative` set.
        if (signed_ != 0 && i == width_ - 1) {
            if (c == '{') {
                c = '0';
            } else if (c >= 'A' && c <= 'I') {
                c = static_cast<std::uint8_t>('1' + (c - 'A'));
            } else if (c == '}') {
                c = '0';
                negative = true;
            } else if (c >= 'J' && c <= 'R') {
                c = static_cast<std::uint8_t>('1' + (c - 'J'));
                negative = true;
            }
        }
        // As ParseDigits reads one digit.
        if (c < '0' || c > '9') {
            c = c < '0' ? '0' : '9';
            st = status::InvalidValue;
        }
        digits[i] = static_cast<char>(c);
    }
    // One bad byte refuses the whole number, so the replaced digits never reach the SQL value.
    if (st != status::Ok)
        return st;

    const std::uint32_t intCount = width_ - static_cast<std::uint32_t>(decimals_);
    if (decimals_ > 0 && width_ <= kExactDigits) {
        // The digits as one integer and the power of ten are both exact
        // doubles, so their quotient is the decimal value correctly rounded,
        // as reading the decimal text gives it.
        std::int64_t whole = 0;
        for (std::uint32_t i = 0; i < width_; ++i)
            whole = whole * 10 + (digits[i] - '0');
        // With two decimals, "0012L" gives 123 / 100 = 1.23 and is set as -1.23.
        const double d = static_cast<double>(whole) / scale_;
        value->SetDouble(negative ? -d : d);
        return status::Ok;
    }
    // The longest text comes from width 29 with 29 decimals: a sign, the added 0, the point and 29
    // digits make 32 bytes, exactly the array's size.
    char text[kMaxWidth + 3]; // sign, digits, point
    std::size_t length = 0;
    if (negative)
        text[length++] = '-';
    std::uint32_t first = 0;
    // Stops before the last integer digit, so "000" keeps one 0 and the text is never left without
    // a number.
    while (first + 1 < intCount && digits[first] == '0')
        ++first;
    if (intCount > 0) {
        std::memcpy(text + length, digits + first, intCount - first);
        length += intCount - first;
    } else {
        // With as many decimals as digits there is no integer part, so a 0 is put before the
        // point.
        text[length++] = '0';
    }
    if (decimals_ > 0) {
        text[length++] = '.';
        std::memcpy(text + length, digits + intCount, static_cast<std::size_t>(decimals_));
        length += static_cast<std::size_t>(decimals_);
        double d = 0;
        const auto res = std::from_chars(text, text + length, d);
        if (res.ec != std::errc())
            return status::InvalidValue;
        value->SetDouble(d);
    } else {
        std::int64_t n = 0;
        // Up to 29 digits can arrive here but an int64 holds at most 9223372036854775807.
        // from_chars reports a larger number as an error instead of wrapping, so nineteen nines
        // are refused.
        const auto res = std::from_chars(text, text + length, n);
        if (res.ec != std::errc()) // beyond 64 bits
            return status::InvalidValue;
        value->SetInt64(n);
    }
    return status::Ok;
}

// ---- Binary

Status OrvComp0Field::ToRecord(SqlField* value, std::uint8_t* bytes) const {
    if (value->IsNull())
        return StoreNull(bytes, width_);
    const std::int64_t v = value->Int64();
    if (v < std::numeric_limits<std::int16_t>::min() ||
        v > std::numeric_limits<std::int16_t>::max())
        return status::InvalidValue;
    // The range test must come first, because this cast would silently drop high bits. -2 becomes
    // 0xFFFE and is stored as FF FE.
    const auto u = static_cast<std::uint16_t>(v);
    bytes[0] = static_cast<std::uint8_t>(u >> 8);
    bytes[1] = static_cast<std::uint8_t>(u);
    return status::Ok;
}

Status OrvComp0Field::FromRecord(SqlField* value, const std::uint8_t* bytes) const {
    const auto u = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    // Going through int16_t brings the sign back: FF FE is 65534 as unsigned and -2 here.
    value->SetInt64(static_cast<std::int16_t>(u));
    return status::Ok;
}

Status OrvComp4Field::ToRecord(SqlField* value, std::uint8_t* bytes) const {
    if (value->IsNull())
        return StoreNull(bytes, width_);
    const std::int64_t v = value->Int64();
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        return status::InvalidValue;
    const auto u = static_cast<std::uint32_t>(v);
    // The shift runs 24, 16, 8, 0, so 258 is stored as 00 00 01 02 whatever the byte order of the
    // machine.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(u >> (24 - 8 * i));
    return status::Ok;
}

Status OrvComp4Field::FromRecord(SqlField* value, const std::uint8_t* bytes) const {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u = (u << 8) | bytes[i];
    // Without the step through int32_t, FF FF FF FF would be read as 4294967295 instead of -1.
    value->SetInt64(static_cast<std::int32_t>(u));
    return status::Ok;
}

// ---- Date

Status OrvDateField::ToRecord(SqlField* value, std::uint8_t* bytes) const {
    if (value->IsNull())
        return StoreNull(bytes, width_);
    const std::string_view text = TextOf(value);
    if (text.size() != 10)
        return status::InvalidValue;
    // "2024-03-05" becomes "20240305". Positions 4 and 7 are skipped whatever they hold, and the
    // other characters are copied as they stand.
    CopyChars(bytes, text, 0, 4);
    CopyChars(bytes + 4, text, 5, 2);
    CopyChars(bytes + 6, text, 8, 2);
    return status::Ok;
}

Status OrvDateField::FromRecord(SqlField* value, const std::uint8_t* bytes) const {
    if (!AllDigits(bytes, 8))
        return status::InvalidValue;
    std::string text(reinterpret_cast<const char*>(bytes), 4);
    text.push_back('-');
    // Month and day are capped separately: 20241399 reads as 2024-12-31, but 20240230 stays
    // 2024-02-30 because the month's length is not considered.
    AppendLimited(text, bytes + 4, "12");
    text.push_back('-');
    AppendLimited(text, bytes + 6, "31");
    SetText(value, text);
    return status::Ok;
}

// ---- Day number

Status OrvDaysField::ToRecord(SqlField* value, std::uint8_t* bytes) const {
    if (value->IsNull())
        return StoreNull(bytes, width_);
    const std::int64_t n = value->Int64();
    // Negative day numbers and dates past year 9999 have no CCYYMMDD form.
    if (n < 0 || n > std::numeric_limits<std::int32_t>::max())
        return status::InvalidValue;
    CalendarDate date;
    // Day 0 skips DaysToDate and stores the members of a default CalendarDate.
    if (n > 0) {
        date = DaysToDate(n);
        if (date.year > 9999)
            return status::InvalidValue;
    }
    PutDecimal(bytes, date.year, 4);
    PutDecimal(bytes + 4, date.month, 2);
    PutDecimal(bytes + 6, date.day, 2);
    return status::Ok;
}

Status OrvDaysField::FromRecord(SqlField* value, const std::uint8_t* bytes) const {
    // One status collects bad digits from all three parts, and DateToDays is called only when
    // there were none.
    Status st = status::Ok;
    const auto year = static_cast<int>(ParseDigits(bytes, 4, st));
    const auto month = static_cast<int>(ParseDigits(bytes + 4, 2, st));
    const auto day = static_cast<int>(ParseDigits(bytes + 6, 2, st));
    if (st != status::Ok)
        return st;
    value->SetInt64(DateToDays(year, month, day));
    return status::Ok;
}

// ---- Time

Status OrvTimeField::ToRecord(SqlField* value, std::uint8_t* bytes) const {
    if (value->IsNull())
        return StoreNull(bytes, width_);
    const std::string_view text = TextOf(value);
    if ((text.size() != 5 && text.size() != 8) || width_ < 4)
        return status::InvalidValue;
    CopyChars(bytes, text, 0, 2);
    CopyChars(bytes + 2, text, 3, 2);
    // Widths 4 and 5 drop any seconds; from 6 on, a text without them gets "00", so "12:34" is
    // stored as "123400".
    if (width_ >= 6) {
        if (text.size() == 8)
            CopyChars(bytes + 4, text, 6, 2);
        else
            std::memcpy(bytes + 4, "00", 2);
    }
    return status::Ok;
}

Status OrvTimeField::FromRecord(SqlField* value, const std::uint8_t* bytes) const {
    if (width_ < 4)
        return status::InvalidValue;
    const bool seconds = width_ >= 6;
    if (!AllDigits(bytes, seconds ? 6 : 4))
        return status::InvalidValue;
    // The hour is copied without a cap, unlike the minutes and seconds: "2575" reads as "25:59".
    std::string text(reinterpret_cast<const char*>(bytes), 2);
    text.push_back(':');
    AppendLimited(text, bytes + 2, "59");
    if (seconds) {
        text.push_back(':');
        AppendLimited(text, bytes + 4, "59");
    }
    SetText(value, text);
    return status::Ok;
}

// ---- Date and time

Status OrvDatetimeField::ToRecord(SqlField* value, std::uint8_t* bytes) const {
    if (value->IsNull())
        return StoreNull(bytes, width_);
    const std::string_view text = TextOf(value);
    if ((text.size() != 16 && text.size() != 19) || width_ < 12)
        return status::InvalidValue;
    // The offsets step over the separators, so the character between date and time may be any:
    // "2024-03-05 14:30" becomes "202403051430".
    CopyChars(bytes, text, 0, 4);
    CopyChars(bytes + 4, text, 5, 2);
    CopyChars(bytes + 6, text, 8, 2);
    CopyChars(bytes + 8, text, 11, 2);
    CopyChars(bytes + 10, text, 14, 2);
    if (width_ >= 14) {
        if (text.size() == 19)
            CopyChars(bytes + 12, text, 17, 2);
        else
            std::memcpy(bytes + 12, "00", 2);
    }
    return status::Ok;
}

Status OrvDatetimeField::FromRecord(SqlField* value, const std::uint8_t* bytes) const {
    if (width_ < 12)
        return status::InvalidValue;
    const bool seconds = width_ >= 14;
    if (!AllDigits(bytes, seconds ? 14 : 12))
        return status::InvalidValue;
    std::string text(reinterpret_cast<const char*>(bytes), 4);
    text.push_back('-');
    AppendLimited(text, bytes + 4, "12");
    text.push_back('-');
    AppendLimited(text, bytes + 6, "31");
    text.push_back(' ');
    // As in OrvTimeField, the hour is passed on uncapped.
    text.append(reinterpret_cast<const char*>(bytes + 8), 2);
    text.push_back(':');
    AppendLimited(text, bytes + 10, "59");
    if (seconds) {
        text.push_back(':');
        AppendLimited(text, bytes + 12, "59");
    }
    SetText(value, text);
    return status::Ok;
}

// ---- Time stamp

Status OrvTimestampField::ToRecord(SqlField* value, std::uint8_t* bytes) const {
    if (value->IsNull())
        return StoreNull(bytes, width_);
    const std::string_view text = TextOf(value);
    if (text.size() != 16 && text.size() != 19)
        return status::InvalidValue;
    const auto* t = reinterpret_cast<const std::uint8_t*>(text.data());
    Status st = status::Ok;
    const auto year = static_cast<int>(ParseDigits(t, 4, st));
    const auto month = static_cast<int>(ParseDigits(t + 5, 2, st));
    const auto day = static_cast<int>(ParseDigits(t + 8, 2, st));
    const std::int64_t dayNumber = DateToDays(year, month, day);
    std::int64_t minutes = 0;
    // Dates before the epoch day keep minutes at 0, and their time digits are not even parsed. For
    // 1980-01-02 01:05 the sum is (1 * 24 + 1) * 60 + 5 = 1505; seconds in the text are ignored.
    if (dayNumber >= kTimestampEpochDay) {
        const std::int64_t hours = ParseDigits(t + 11, 2, st);
        const std::int64_t mins = ParseDigits(t + 14, 2, st);
        minutes = ((dayNumber - kTimestampEpochDay) * 24 + hours) * 60 + mins;
    }
    // Past the four digits' range the time cannot be stored: refused, not cut.
    if (minutes >= kTimestampLimit)
        return status::InvalidValue;
    if (minutes > 0) {
        // The last byte gets the lowest digit: 1505 is 15 * 95 + 80, so the bytes are two spaces,
        // '/' and 'p'.
        for (int i = 3; i >= 0; --i) {
            bytes[i] = static_cast<std::uint8_t>(' ' + minutes % 95);
            minutes /= 95;
        }
    } else {
        // Four spaces stand for zero minutes, which covers both 1980-01-01 00:00 and earlier
        // dates; FromRecord reads them back as "0000-00-00 00:00".
        std::memset(bytes, ' ', 4);
    }
    return st; // bad digits are reported after the bytes are written
}

Status OrvTimestampField::FromRecord(SqlField* value, const std::uint8_t* bytes) const {
    Status st = status::Ok;
    std::int64_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int b = bytes[i];
        if (b < 32) {
            b = 32;
            st = status::InvalidValue;
        } else if (b > 127) {
            b = 127;
            st = status::InvalidValue;
        }
        // The first byte weighs most: two spaces, '/' and 'p' give 15 * 95 + 80 = 1505.
        v = v * 95 + (b - 32);
    }
    if (st != status::Ok)
        return st;
    std::string text;
    if (v == 0) {
        text = "0000-00-00 00:00";
    } else {
        // 1505 splits into one day after the epoch and 65 minutes, giving 1980-01-02 01:05.
        const CalendarDate date = DaysToDate(v / kMinutesPerDay + kTimestampEpochDay);
        const std::int64_t inDay = v % kMinutesPerDay;
        AppendDecimal(text, date.year, 4);
        text.push_back('-');
        AppendDecimal(text, date.month, 2);
        text.push_back('-');
        AppendDecimal(text, date.day, 2);
        text.push_back(' ');
        AppendDecimal(text, inDay / 60, 2);
        text.push_back(':');
        AppendDecimal(text, inDay % 60, 2);
    }
    SetText(value, text);
    return status::Ok;
}

} // namespace orv
