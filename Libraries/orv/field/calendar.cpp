/*
 * Converts between day numbers and dates in four-year cycles of 1461 days, each starting with its
 * leap year; both directions rely on that layout to stay inverse.
 */
#include "orv/field/calendar.h"

namespace orv {
namespace {

constexpr int kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr std::int64_t kDaysPerFourYears = 1461;

bool IsLeap(int year) {
    return (year - 1900) % 4 == 0;
}

} // namespace

CalendarDate DaysToDate(std::int64_t n) {
    CalendarDate date;
    const std::int64_t q = n / kDaysPerFourYears;
    const std::int64_t r = n % kDaysPerFourYears;
    date.year = static_cast<int>(1900 + 4 * q);
    if (r < 31) {
        date.month = 1;
        date.day = static_cast<int>(r + 1);
    } else if (r < 60) {
        date.month = 2;
        date.day = static_cast<int>(r - 30);
    } else {
        // From r = 60 on, February 29 is past; subtracting it leaves 365 days for every year of
        // the cycle, so r = 366 gives 1901 with left 0, January 1.
        date.year += static_cast<int>((r - 1) / 365);
        int left = static_cast<int>((r - 1) % 365);
        int month = 0;
        while (left >= kMonthLength[month]) {
            left -= kMonthLength[month];
            ++month;
        }
        date.month = month + 1;
        date.day = left + 1;
    }
    return date;
}

std::int64_t DateToDays(int year, int month, int day) {
    if (year < 1900 || month < 1 || month > 12 || day < 1)
        return 0;
    const int length = month == 2 && IsLeap(year) ? 29 : kMonthLength[month - 1];
    if (day > length)
        return 0;
    const std::int64_t k = year - 1900;
    std::int64_t days = 365 * k + k / 4;
    // k / 4 covers the leap days of finished cycles; this adds the current cycle's once passed, so
    // 1900-03-01 gives 1 + 59 = 60.
    if (k % 4 != 0 || month > 2)
        days += 1;
    for (int m = 0; m < month - 1; ++m)
        days += kMonthLength[m];
    return days + day - 1;
}

} // namespace orv
