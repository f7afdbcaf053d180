// Day numbers of the record files: day 0 is 1900-01-01 and every fourth year
// from 1900 on is a leap year (1900 included), which matches the Gregorian
// calendar from 1901-03-01 to 2100-02-28.
#pragma once

#include <cstdint>

namespace orv {

struct CalendarDate {
    int year = 0;
    int month = 0;
    int day = 0;
};

// The date of day number n (n above 0).
CalendarDate DaysToDate(std::int64_t n);

// The day number of a date, 0 when the date is impossible (before 1900, month
// outside 1..12, day outside the month).
std::int64_t DateToDays(int year, int month, int day);

} // namespace orv
