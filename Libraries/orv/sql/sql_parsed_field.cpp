/*
 * Turns a literal in a declaration text into a value in two stages. The constructor cuts the
 * literal out, undoubles its quotes and keeps a terminated copy; the numeric getters parse that
 * copy anew on each call. The two readers work on a range from text to end and need no terminator.
 * Input without a number gives zero rather than an error, so a caller cannot tell it from a
 * written 0.
 */
#include "orv/sql/sql_parsed_field.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>

namespace orv {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

const char* SkipSpace(const char* p, const char* end) {
    while (p < end && IsSpace(*p))
        ++p;
    return p;
}

// Tells an out-of-range decimal number that is too large from one too small:
// the decimal exponent of its first non-zero digit decides.
bool Overflows(const char* p, const char* end) {
    long long power = 0; // decimal exponent of the first significant digit
    bool seenPoint = false, seenDigit = false;
    long long intDigits = 0, leadingFractionZeros = 0;
    for (; p < end; ++p) {
        if (*p == '.') {
            seenPoint = true;
        } else if (IsDigit(*p)) {
            if (!seenPoint) {
                // Leading zeros before the point are not counted, so "007" has one integer digit.
                if (seenDigit || *p != '0') {
                    seenDigit = true;
                    ++intDigits;
                }
            } else if (!seenDigit) {
                if (*p == '0')
                    ++leadingFractionZeros;
                else
                    seenDigit = true;
            }
        } else {
            break;
        }
    }
    // With integer digits the exponent is their count less one: "123" gives 2. Otherwise the zeros
    // after the point decide: "0.001" has two, giving -3.
    power = intDigits > 0 ? intDigits - 1 : -(leadingFractionZeros + 1);
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (p < end && (*p == '+' || *p == '-'))
            negative = *p++ == '-';
        long long exponent = 0;
        // The accumulation stops growing once it reaches 100000000, so a very long exponent cannot
        // overflow, yet its digits are still consumed.
        for (; p < end && IsDigit(*p); ++p)
            exponent = exponent < 100000000 ? exponent * 10 + (*p - '0') : exponent;
        power += negative ? -exponent : exponent;
    }
    return power > 0;
}

} // namespace

std::int64_t ParseLeadingInt64(const char* text, const char* end) {
    const char* p = SkipSpace(text, end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    // Accumulate the magnitude as unsigned, saturating at the edge of int64.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63
                 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    for (; p < end && IsDigit(*p); ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, so the magnitude never wraps. For a positive number holding
        // 922337203685477580, a next digit 7 passes and gives exactly the int64 maximum, while 8
        // lowers the bound to 922337203685477579 and saturates.
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative)
        return static_cast<std::int64_t>(magnitude);
    // The magnitude 2^63 has no positive int64 form to negate, so the minimum is returned
    // directly.
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
}

double ParseLeadingDouble(const char* text, const char* end) {
    const char* p = SkipSpace(text, end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    // from_chars takes no sign of its own here: a second sign is no number.
    if (p < end && (*p == '+' || *p == '-'))
        return 0.0;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(p, end, value, std::chars_format::general);
    // from_chars reports both extremes with the same error and leaves value unset, so the matched
    // text is examined again: "1e400" has exponent 400 and becomes infinity, "1e-400" becomes 0.
    // The sign is applied afterwards.
    if (ec == std::errc::result_out_of_range)
        value = Overflows(p, ptr) ? std::numeric_limits<double>::infinity() : 0.0;
    else if (ec != std::errc())
        return 0.0;
    return negative ? -value : value;
}

SqlParsedField::SqlParsedField(const char** cursor) {
    const char* p = *cursor;
    std::string literal;
    if (*p == '\'') {
        ++p;
        while (*p != '\0') {
            if (*p == '\'') {
                // Looking one character ahead is within the text, since at worst it reads the
                // terminator. The literal 'it''s' yields it's, and the first single quote that is
                // not doubled ends the loop.
                if (p[1] == '\'') {
                    literal.push_back('\'');
                    p += 2;
                    continue;
                }
                break;
            }
            literal.push_back(*p++);
        }
        // Past the closing quote and the delimiter after it, but not past the end.
        if (*p == '\'')
            ++p;
        if (*p != '\0')
            ++p;
    } else {
        while (*p != '\0' && *p != ' ' && *p != ',' && *p != ')')
            literal.push_back(*p++);
    }
    *cursor = p;
    // The extra byte holds the terminator and also keeps the request above zero for an empty
    // literal, for which SQLite would return null. The cursor has already moved, so parsing can go
    // on even when this allocation fails.
    literal_ = static_cast<char*>(sqlite3_malloc64(literal.size() + 1));
    if (literal_ != nullptr) {
        std::memcpy(literal_, literal.c_str(), literal.size() + 1);
        length_ = static_cast<int>(literal.size());
    }
}

SqlParsedField::~SqlParsedField() {
    sqlite3_free(literal_);
}

const unsigned char* SqlParsedField::Text() {
    return reinterpret_cast<const unsigned char*>(literal_ != nullptr ? literal_ : "");
}

std::int64_t SqlParsedField::Int64() {
    return literal_ != nullptr ? ParseLeadingInt64(literal_, literal_ + length_) : 0;
}

double SqlParsedField::Double() {
    return literal_ != nullptr ? ParseLeadingDouble(literal_, literal_ + length_) : 0.0;
}

} // namespace orv
