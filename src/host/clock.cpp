/*
 * Converts between RFC 3339 text and instant values, which hold seconds counted from 0001-01-01
 * UTC, nanoseconds, and a UTC offset in seconds, and does calendar arithmetic on them.
 * daysFromCivil and civilFromDays turn proleptic Gregorian dates into day counts and back, and
 * floorDiv keeps times before a day boundary on the earlier day. parseTime keeps the offset so
 * that appendTime writes the wall-clock time of the same zone. periodStart drops the offset and
 * works in UTC shifted by dayStart.
 */
#include "host/clock.h"

#include <fmt/format.h>

#include <cstdio>

namespace ostrel::host {

namespace {

constexpr std::int64_t secondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t unixDays = 719162;

// Rounds toward negative infinity, where C++ division truncates: floorDiv(-1, 86400) is -1, so one
// second before a midnight lands on the day before.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

// The result takes b's sign: floorMod(-1, 7) is 6.
std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

// Days since 0001-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Counts years from March, so that February and its leap day end the year; era is the 400-year
    // cycle after which the calendar repeats.
    y -= m <= 2;
    std::int64_t era = floorDiv(y, 400);
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The offsets move the count so that 1970-01-01 gives unixDays, matching the constant above.
    return era * 146097 + doe - 719468 + unixDays;
}

struct civil {
    std::int64_t year;
    int month, day;
};

// The inverse of daysFromCivil, using the same March-based years and 400-year eras.
civil civilFromDays(std::int64_t days) {
    std::int64_t z = days - unixDays + 719468;
    std::int64_t era = floorDiv(z, 146097);
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted at the end of the March-based year, so they belong to the
    // calendar year after it.
    return {yoe + era * 400 + (m <= 2), m, d};
}

bool leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, std::int64_t year) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12, since it indexes the table directly.
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// A fixed-width decimal field within [lo, hi].
bool number(std::string_view s, std::size_t at, std::size_t width, int lo, int hi, int& out) {
    if (at + width > s.size()) return false;
    int n = 0;
    for (std::size_t i = at; i < at + width; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        n = n * 10 + (s[i] - '0');
    }
    if (n < lo || n > hi) return false;
    out = n;
    return true;
}

// Brings nanos into [0, 1e9) by carrying whole seconds; floorDiv makes negative nanos borrow, so
// -200000000 becomes carry -1 and 800000000.
void normalize(instant& t) {
    if (t.nanos >= nanosPerSecond || t.nanos < 0) {
        std::int64_t carry = floorDiv(t.nanos, nanosPerSecond);
        t.seconds += carry;
        t.nanos = static_cast<std::int32_t>(t.nanos - carry * nanosPerSecond);
    }
}

}  // namespace

bool parseTime(std::string_view s, instant& out, std::string& problem) {
    auto fail = [&] {
        problem = fmt::format("parsing time \"{}\": not an RFC 3339 time such as 2006-01-02T15:04:05Z07:00", s);
        return false;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length check comes first, so the fixed indexes up to 18 exist. The month is validated
    // before daysIn uses it on the next statement, because || stops at the first failure.
    if (s.size() < 19 || !number(s, 0, 4, 0, 9999, year) || !number(s, 5, 2, 1, 12, month) || s[4] != '-' ||
        s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return fail();
    if (!number(s, 8, 2, 1, daysIn(month, year), day) || !number(s, 11, 2, 0, 23, hour) ||
        !number(s, 14, 2, 0, 59, minute) || !number(s, 17, 2, 0, 59, second))
        return fail();
    std::size_t i = 19;
    std::int32_t nanos = 0;
    // A fraction needs at least one digit; a lone dot stays in zone and fails the offset check.
    if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
        i++;
        int digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits past the ninth are read but dropped, which truncates; the padding below makes
            // .5 into 500000000.
            if (digits < 9) {
                nanos = nanos * 10 + (s[i] - '0');
                digits++;
            }
            i++;
        }
        for (; digits < 9; digits++) nanos *= 10;
    }
    std::int32_t offset = 0;
    std::string_view zone = s.substr(i);
    // Anything other than Z must be exactly ±hh:mm, so trailing text is refused.
    if (zone != "Z") {
        int zh = 0, zm = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
            !number(zone, 1, 2, 0, 23, zh) || !number(zone, 4, 2, 0, 59, zm))
            return fail();
        offset = (zh * 60 + zm) * 60;
        if (zone[0] == '-') offset = -offset;
    }
    // Subtracting the offset gives UTC: 10:00 at +02:00 (offset 7200) becomes 08:00 UTC.
    out.seconds = daysFromCivil(year, month, day) * secondsPerDay + hour * 3600 + minute * 60 + second - offset;
    out.nanos = nanos;
    out.offset = offset;
    return true;
}

bool appendTime(std::string& out, const instant& t) {
    // Adding the offset back gives the wall-clock fields of the stored zone.
    std::int64_t local = t.seconds + t.offset;
    std::int64_t days = floorDiv(local, secondsPerDay);
    std::int64_t rest = local - days * secondsPerDay;
    civil c = civilFromDays(days);
    // Years outside four digits are refused before anything is written, so out is unchanged on
    // failure.
    if (c.year < 0 || c.year > 9999) return false;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(c.year), c.month,
                          c.day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                          static_cast<int>(rest % 60));
    out.append(buf, static_cast<std::size_t>(n));
    // Trailing zeros are trimmed: 500000000 nanoseconds is written as .5, and zero nanoseconds
    // adds no fraction.
    if (t.nanos != 0) {
        char frac[10];
        std::snprintf(frac, sizeof frac, "%09d", t.nanos);
        std::size_t len = 9;
        while (len > 0 && frac[len - 1] == '0') len--;
        out += '.';
        out.append(frac, len);
    }
    if (t.offset == 0) {
        out += 'Z';
    } else {
        // Only hours and minutes of the offset are written; leftover seconds of an offset are
        // dropped.
        int minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
        n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += '"';
    return true;
}

instant addSeconds(instant t, std::int64_t seconds) {
    t.seconds += seconds;
    return t;
}

// Only the remainder is added to nanos, so the sum stays below 2e9 and fits int32 before normalize
// carries it.
instant addNanos(instant t, std::int64_t nanos) {
    t.seconds += nanos / nanosPerSecond;
    t.nanos += static_cast<std::int32_t>(nanos % nanosPerSecond);
    normalize(t);
    return t;
}

// Whole seconds, truncated toward zero: from 0.5 s to 2.0 s gives 1, and the reverse gives -1.
std::int64_t secondsBetween(const instant& from, const instant& to) {
    std::int64_t s = to.seconds - from.seconds;
    std::int64_t n = to.nanos - from.nanos;
    if (s > 0 && n < 0) s--;
    if (s < 0 && n > 0) s++;
    return s;
}

bool periodStart(const instant& now, std::string_view period, std::int64_t dayStart, instant& out) {
    if (period != "day" && period != "week" && period != "month") return false;
    // dayStart is in nanoseconds and is negated in two halves, so each negation stays within int64
    // even for the most negative value. The offset of now is dropped, so days are counted in UTC.
    instant shifted = addNanos(instant{now.seconds, now.nanos, 0}, -(dayStart / 2));
    shifted = addNanos(shifted, -(dayStart - dayStart / 2));
    // For example, with dayStart at 6 h, 03:00 UTC shifts to 21:00 of the day before, so that
    // day's period is chosen.
    std::int64_t days = floorDiv(shifted.seconds, secondsPerDay);
    if (period == "week") {
        // 0001-01-01 was a Monday.
        days -= floorMod(days, 7);
    } else if (period == "month") {
        civil c = civilFromDays(days);
        days = daysFromCivil(c.year, c.month, 1);
    }
    // Adding dayStart back turns the start of the shifted day into the UTC instant at which the
    // period begins.
    out = addNanos(instant{days * secondsPerDay, 0, 0}, dayStart);
    return true;
}

}  // namespace ostrel::host
