/*
 * Tests the codecs that turn field values into the fixed-width bytes of a record and back. To and
 * From wrap one call of ToRecord or FromRecord and fold the result, status included, into a short
 * string; Check runs both over tables of cases, so most tests are mainly data. RecordingField
 * plays the value side and counts how often it was set, so From can tell that a failed read set
 * nothing. The two tables of a test are independent: some bytes that can be read are never written
 * that way.
 */
#include "orv/field/calendar.h"
#include "orv/field/orv_field.h"
#include "support/recording_field.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orv;
using orv::test::RecordingField;
using Kind = RecordingField::Kind;
using namespace std::string_literals;

RecordingField T(std::string s) {
    return RecordingField::OfText(std::move(s));
}
RecordingField I(std::int64_t v) {
    return RecordingField::OfInt(v);
}
RecordingField D(double v) {
    return RecordingField::OfDouble(v);
}

// Writes a value into a field pre-filled with '#'. Answers the bytes written,
// "209" when the codec refused and left the bytes alone, "209:<bytes>" when it
// refused after writing.
std::string To(const OrvField& f, RecordingField v) {
    std::string bytes(f.Width(), '#');
    const Status st = f.ToRecord(&v, reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (st == status::Ok)
        return bytes;
    EXPECT_EQ(st, status::InvalidValue);
    return bytes == std::string(f.Width(), '#') ? "209" : "209:" + bytes;
}

// Reads a field's bytes. Answers "int:..", "double:..", "text:.." or "209"
// (in which case no value may have been set).
std::string From(const OrvField& f, const std::string& bytes) {
    EXPECT_EQ(bytes.size(), f.Width()) << bytes;
    RecordingField v;
    const Status st = f.FromRecord(&v, reinterpret_cast<const std::uint8_t*>(bytes.data()));
    if (st != status::Ok) {
        EXPECT_EQ(st, status::InvalidValue);
        EXPECT_EQ(v.sets, 0) << "a value was set on failure";
        return "209";
    }
    EXPECT_EQ(v.sets, 1);
    switch (v.kind) {
    case Kind::Int:
        return "int:" + std::to_string(v.integer);
    case Kind::Double: {
        char buf[64];
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double, so comparing the text compares the value.
        const auto r = std::to_chars(buf, buf + sizeof buf, v.real);
        return "double:" + std::string(buf, r.ptr);
    }
    case Kind::Text:
        return "text:" + v.bytes;
    default:
        return "other";
    }
}

struct ToCase {
    RecordingField value;
    std::string expect;
};
struct FromCase {
    std::string bytes;
    std::string expect;
};

void Check(const char* name, const OrvField& f, const std::vector<ToCase>& to,
           const std::vector<FromCase>& from) {
    for (const ToCase& c : to)
        EXPECT_EQ(To(f, c.value), c.expect) << name << " writing " << c.value.bytes << "/"
                                            << c.value.integer << "/" << c.value.real;
    for (const FromCase& c : from)
        EXPECT_EQ(From(f, c.bytes), c.expect) << name << " reading " << c.bytes;
}

// Null is accepted even by a shape as unusable as width 40, and it replaces the whole '#' filling
// with zero bytes, not with spaces or digits.
TEST(OrvField, NullIsStoredAsZeroBytes) {
    std::vector<std::unique_ptr<OrvField>> codecs;
    codecs.push_back(std::make_unique<OrvTextField>(5));
    codecs.push_back(std::make_unique<OrvNumField>(7, 2, true));
    codecs.push_back(std::make_unique<OrvNumField>(40, 0, true)); // unusable shape
    codecs.push_back(std::make_unique<OrvComp0Field>());
    codecs.push_back(std::make_unique<OrvComp4Field>());
    codecs.push_back(std::make_unique<OrvDateField>());
    codecs.push_back(std::make_unique<OrvDaysField>());
    codecs.push_back(std::make_unique<OrvTimeField>(6));
    codecs.push_back(std::make_unique<OrvDatetimeField>(14));
    codecs.push_back(std::make_unique<OrvTimestampField>());
    for (const auto& f : codecs)
        EXPECT_EQ(To(*f, RecordingField::Null()), std::string(f->Width(), '\0')) << f->Width();
}

// Short text is padded with spaces on the right and loses them again on reading, so trailing
// spaces do not survive. Leading spaces and zero bytes do. Six characters for five bytes are
// refused instead of cut.
TEST(OrvField, Text) {
    Check("text5", OrvTextField(5),
          {{T("ab"), "ab   "}, {T("abcde"), "abcde"}, {T(""), "     "}, {T("abcdef"), "209"}},
          {{"ab   ", "text:ab"},
           {"     ", "text:"},
           {" ab  ", "text: ab"},
           {"a\0b  "s, "text:a\0b"s}});
}

// The last byte carries both the last digit and the sign. For negatives, 0 is '}' and 1 to 9 are
// 'J' to 'R', so -123 ends in 'L', the third letter from 'J'. Positives are written as plain
// digits, but '{' for 0 and 'C' for 3 are read as well. A letter elsewhere, or one past 'R',
// refuses the field.
TEST(OrvField, SignedNumberWithoutDecimals) {
    Check("num5", OrvNumField(5, 0, true),
          {{I(-123), "0012L"},
           {I(123), "00123"},
           {I(0), "00000"},
           {I(-120), "0012}"},
           {I(99999), "99999"},
           {I(-99999), "9999R"},
           {I(100000), "209"}, // does not fit: refused, not cut
           {I(std::numeric_limits<std::int64_t>::min()), "209"}},
          {{"0012L", "int:-123"},
           {"0012C", "int:123"},
           {"0012}", "int:-120"},
           {"0012{", "int:120"},
           {"00120", "int:120"},
           {"00000", "int:0"},
           {"0000}", "int:0"},
           {"0A12L", "209"},
           {"0012 ", "209"},
           {"0012S", "209"}});
    // The digits ending in 808 are one beyond the largest 64-bit integer, but with the sign in 'Q'
    // they are exactly the smallest, so the limit has to be checked with the sign known.
    Check("num19", OrvNumField(19, 0, true),
          {{I(std::numeric_limits<std::int64_t>::min()), "922337203685477580Q"},
           {I(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"}},
          {{"922337203685477580Q", "int:-9223372036854775808"},
           {"9223372036854775807", "int:9223372036854775807"},
           {"9223372036854775808", "209"}}); // beyond 64 bits: refused, not wrapped
}

// The value is scaled by the decimals and rounded to a whole number before its digits are written:
// -1.5 becomes -150, stored as "000015}". The sign outlives rounding, so -0.004 becomes a negative
// zero. 100000.0 would need eight digits and is refused.
TEST(OrvField, SignedNumberWithDecimals) {
    Check("num7.2", OrvNumField(7, 2, true),
          {{D(-1.5), "000015}"},
           {D(2.356), "0000236"},
           {D(2.345), "0000235"},  // the double nearest 2.345 lies just above it
           {D(2.3449), "0000234"}, // 234.49: below one half
           {D(0.125), "0000012"},  // 12.5: exactly one half rounds down
           {D(-0.004), "000000}"},
           {D(99999.99), "9999999"},
           {D(100000.0), "209"},
           {D(std::numeric_limits<double>::quiet_NaN()), "209"},
           {D(std::numeric_limits<double>::infinity()), "209"}},
          {{"000015}", "double:-1.5"},
           {"0000236", "double:2.36"},
           {"0000000", "double:0"},
           {"00A1234", "209"}});
    Check("num3.3", OrvNumField(3, 3, false), {{D(0.5), "500"}, {D(1.0), "209"}},
          {{"500", "double:0.5"}, {"050", "double:0.05"}});
    // Wide fields hold more than 64 bits of digits.
    Check("num29.2", OrvNumField(29, 2, false), {{D(1e20), "00000010000000000000000000000"}},
          {{"00000010000000000000000000000", "double:1e+20"}});
}

// A number with decimals reads as the double its decimal text reads as,
// bit for bit (the sign of zero too), at every width and scale.
TEST(OrvField, DecimalsReadAsTheirDecimalText) {
    std::mt19937 random(5);
    for (std::uint32_t width = 1; width <= OrvNumField::kMaxWidth; ++width) {
        for (std::int32_t decimals = 1; decimals <= static_cast<std::int32_t>(width); ++decimals) {
            const OrvNumField field(width, decimals, true);
            for (int round = 0; round < 40; ++round) {
                std::string digits(width, '0');
                // Some values with leading zeros, some all zeros.
                const auto lead = static_cast<std::uint32_t>(random() % (width + 1));
                for (std::uint32_t i = lead; i < width; ++i)
                    digits[i] = static_cast<char>('0' + random() % 10);
                const bool negative = random() % 2 == 0;
                std::string bytes = digits;
                const char last = digits.back();
                if (negative)
                    bytes.back() = last == '0' ? '}' : static_cast<char>(last - '1' + 'J');
                // Digits "00123" with two decimals split at 3 into "001.23"; if all digits are
                // decimals, a "0" is put before the point.
                const std::size_t point = width - static_cast<std::size_t>(decimals);
                const std::string text = (negative ? "-" : "") +
                                         (point == 0 ? "0" : digits.substr(0, point)) + "." +
                                         digits.substr(point);
                double expect = 0;
                std::from_chars(text.data(), text.data() + text.size(), expect);

                RecordingField v;
                ASSERT_EQ(field.FromRecord(&v, reinterpret_cast<const std::uint8_t*>(bytes.data())),
                          status::Ok)
                    << bytes;
                ASSERT_EQ(v.kind, Kind::Double);
                // Compares bytes because == calls 0.0 and -0.0 equal.
                EXPECT_EQ(std::memcmp(&v.real, &expect, sizeof expect), 0)
                    << text << " read as " << v.real;
            }
        }
    }
}

// An unsigned field drops the sign on writing, so -7 is stored as 007, and refuses the sign
// letters on reading.
TEST(OrvField, UnsignedNumber) {
    Check("unsigned3", OrvNumField(3, 0, false),
          {{I(-7), "007"}, {I(999), "999"}, {I(12345), "209"}},
          {{"007", "int:7"}, {"00}", "209"}, {"00J", "209"}});
    // Twenty digits are an allowed width, but the value must fit 64 bits: the nines are refused
    // while 42 in the same width is read.
    Check("unsigned20", OrvNumField(20, 0, false), {},
          {{"99999999999999999999", "209"}, {"00000000000000000042", "int:42"}});
    // Shapes no declaration can give refuse every value instead of misbehaving.
    Check("decimals>width", OrvNumField(3, 4, false), {{I(1), "209"}}, {{"001", "209"}});
    Check("too wide", OrvNumField(30, 0, false), {{I(1), "209"}}, {{std::string(30, '0'), "209"}});
}

// Both formats are two's complement with the high byte first: 0x1170 is 4464. That is also what
// 70000 would turn into if cut to 16 bits (70000 - 65536), hence its refusal on writing.
TEST(OrvField, BinaryNumbers) {
    Check("comp0", OrvComp0Field(),
          {{I(-2), "\xFF\xFE"},
           {I(32767), "\x7F\xFF"},
           {I(-32768), std::string("\x80\0", 2)},
           {I(70000), "209"}, // beyond 16 bits: refused, not wrapped
           {I(-32769), "209"}},
          {{"\xFF\xFE", "int:-2"},
           {"\x11\x70", "int:4464"},
           {std::string("\x80\0", 2), "int:-32768"}});
    Check("comp4", OrvComp4Field(),
          {{I(-1), "\xFF\xFF\xFF\xFF"},
           {I(0x01020304), "\x01\x02\x03\x04"},
           {I(std::int64_t{1} << 31), "209"},
           {I(-(std::int64_t{1} << 31) - 1), "209"}},
          {{"\xFF\xFF\xFF\xFF", "int:-1"}, {"\x80\x00\x00\x01"s, "int:-2147483647"}});
}

// Writing checks the layout and length, not the date. Reading limits the month to 12 and the day
// to 31, so "20241399" gives 2024-12-31, but knows no month lengths: September 31 passes, and so
// do zeros.
TEST(OrvField, Date) {
    Check("date", OrvDateField(),
          {{T("2024-02-30"), "20240230"}, // the date itself is not checked
           {T("2024-03-05"), "20240305"},
           {T("2024-3-5"), "209"},
           {T("2024-03-051"), "209"}},
          {{"20240305", "text:2024-03-05"},
           {"20241399", "text:2024-12-31"},
           {"20241331", "text:2024-12-31"},
           {"20240931", "text:2024-09-31"},
           {"00000000", "text:0000-00-00"},
           {"2024020A", "209"},
           {"2024 305", "209"}});
}

// Day 0 is 1900-01-01 and 1900 counts as a leap year, so 59 is February 29 (31 + 28) and March 1
// is 60. Dates that do not exist or lie before 1900 read as 0, the same as the first day; a
// non-digit gives 209.
TEST(OrvField, DayNumbers) {
    Check("days", OrvDaysField(),
          {{I(0), "00000000"},
           {I(59), "19000229"},
           {I(60), "19000301"},
           {I(DateToDays(2024, 2, 29)), "20240229"},
           {I(DateToDays(9999, 12, 31)), "99991231"},
           {I(DateToDays(9999, 12, 31) + 1), "209"}, // no four-digit year
           {I(-1), "209"},
           {I(std::int64_t{1} << 32), "209"}}, // would wrap to 0 in 32 bits
          {{"19000101", "int:0"},
           {"19000229", "int:59"},
           {"19000230", "int:0"},
           {"20241301", "int:0"},
           {"18991231", "int:0"},
           {"00000000", "int:0"},
           {"1900010A", "209"}});
}

// Reading limits minutes and seconds to 59 but leaves the hour alone, so "2575" becomes 25:59. The
// four-digit form drops seconds, yet still refuses them when malformed.
TEST(OrvField, Time) {
    Check(
        "time4", OrvTimeField(4),
        {{T("09:45:30"), "0945"}, {T("09:45"), "0945"}, {T("9:45"), "209"}, {T("09:45:3"), "209"}},
        {{"2575", "text:25:59"}, {"0945", "text:09:45"}, {"12a4", "209"}});
    Check("time6", OrvTimeField(6), {{T("09:45"), "094500"}, {T("09:45:30"), "094530"}},
          {{"094599", "text:09:45:59"}, {"0945 0", "209"}});
}

// The date and time limits apply together: in "202413402599" month 13 becomes 12, day 40 becomes
// 31 and minute 99 becomes 59, while hour 25 stays. Missing seconds are stored as 00 when the
// field holds them.
TEST(OrvField, DateTime) {
    Check("datetime12", OrvDatetimeField(12),
          {{T("2024-03-05 14:07"), "202403051407"},
           {T("2024-03-05 14:07:09"), "202403051407"},
           {T("2024-03-05 14:7"), "209"}},
          {{"202403051407", "text:2024-03-05 14:07"},
           {"202413402599", "text:2024-12-31 25:59"},
           {"2024030514:7", "209"}});
    Check("datetime14", OrvDatetimeField(14),
          {{T("2024-03-05 14:07"), "20240305140700"}, {T("2024-03-05 14:07:09"), "20240305140709"}},
          {{"20240305140769", "text:2024-03-05 14:07:59"}});
}

// Minutes since 1980-01-01 00:00 are stored as four base-95 digits, with ' ' for 0 up to '~' for
// 94. Day two is minute 1440 = 15 * 95 + 15, and '/' stands 15 after the space, so it ends in
// "//". Four spaces mean minute 0, earlier times are stored the same way, and both read back as
// zeros.
TEST(OrvField, TimeStamp) {
    Check("timestamp", OrvTimestampField(),
          {{T("1980-01-01 00:01"), "   !"},
           {T("1980-01-01 00:00"), "    "},
           {T("1979-12-31 23:59"), "    "},
           {T("1980-01-02 00:00:59"), "  //"},  // 1440 minutes; seconds ignored
           {T("2134-11-10 22:24"), "~~~~"},     // the last minute four digits hold
           {T("2134-11-10 22:25"), "209"},      // beyond: refused, not cut
           {T("1980-01-0x 00:01"), "209: !::"}, // bad digit: written, then 209
           {T("1980-01-01"), "209"}},
          {{"   !", "text:1980-01-01 00:01"},
           {"    ", "text:0000-00-00 00:00"},
           {"  //", "text:1980-01-02 00:00"},
           {"~~~~", "text:2134-11-10 22:24"},
           {"   \x1F", "209"},
           {"\x80   ", "209"}});
}

TEST(Calendar, DayNumbersFollowTheRecordFileCalendar) {
    struct Case {
        int y, m, d;
        std::int64_t n;
    } const cases[] = {{1900, 1, 1, 0},     {1900, 2, 29, 59},    {1900, 3, 1, 60},
                       {1901, 1, 1, 366},   {1904, 2, 29, 1520},  {1980, 1, 1, 29220},
                       {2000, 3, 1, 36585}, {2024, 12, 31, 45656}};
    for (const Case& c : cases) {
        EXPECT_EQ(DateToDays(c.y, c.m, c.d), c.n) << c.y << "-" << c.m << "-" << c.d;
        if (c.n > 0) {
            const CalendarDate date = DaysToDate(c.n);
            EXPECT_EQ(date.year, c.y);
            EXPECT_EQ(date.month, c.m);
            EXPECT_EQ(date.day, c.d);
        }
    }
    // Walks every day from 1900-01-02 into the year 2119, so each month and year boundary on the
    // way is crossed in both functions.
    for (std::int64_t n = 1; n < 80000; ++n) {
        const CalendarDate date = DaysToDate(n);
        ASSERT_EQ(DateToDays(date.year, date.month, date.day), n) << n;
    }
}

} // namespace
