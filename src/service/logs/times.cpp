/*
 * Parses and formats RFC 3339 times and Go-style duration texts. A zonedTime holds UTC seconds,
 * nanoseconds and the offset in seconds that it was written with or is shown with. parseRFC3339
 * and formatRFC3339 convert through day counts, so a parsed time formats back with its own offset.
 * parseDuration reads a sequence of number-unit pairs into nanoseconds. localTime attaches the
 * offset that os::utcOffset gives for a moment.
 */
#include "service/logs/times.h"

#include "base/os/system.h"

#include <fmt/format.h>

#include <ctime>

namespace ostrel::service {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day at the end of the year, so the day of the year
    // needs no leap test. The era is rounded down so that negative years fall in the right
    // 400-year cycle.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// This is the inverse of daysFromCivil, with the same March-based year and the same rounding down
// to a 400-year era of 146097 days.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(std::int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads exactly n ASCII digits starting at at. It returns false if the text is too short or any
// byte is not a digit.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<zonedTime> parseRFC3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    // Once the four year digits have been read, a size of at least 20 makes every fixed index up
    // to 19 readable.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    // Each day is checked against its month's length, so February 29 passes only in leap years.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(month)) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::size_t i = 19;
    std::int32_t nanos = 0;
    // The fraction may start with a dot or a comma. Digits past the ninth get scale 0 and add
    // nothing. For example, .500 gives 500000000 ns.
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        std::size_t start = ++i;
        std::int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += static_cast<std::int32_t>((s[i] - '0') * scale);
            scale /= 10;
            i++;
        }
        if (i == start) return std::nullopt;
    }
    std::int32_t offset = 0;
    if (i < s.size() && s[i] == 'Z') {
        i++;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        // The offset is in seconds east of UTC, so -07:30 gives -27000. The seconds below subtract
        // it to reach UTC.
        offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Any trailing text makes the whole time invalid.
    if (i != s.size()) return std::nullopt;
    zonedTime t;
    t.seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                minute * 60 + second - offset;
    t.nanos = nanos;
    t.offset = offset;
    return t;
}

std::string formatRFC3339(const zonedTime& t) {
    std::int64_t local = t.seconds + t.offset;
    // Floor division puts times before the epoch on the previous day with a non-negative
    // remainder.
    std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    std::int64_t rest = local - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
    // The fraction is printed as nine digits with trailing zeros removed, so 500000000 ns prints
    // as .5. Zero nanoseconds prints no fraction.
    if (t.nanos != 0) {
        std::string frac = fmt::format("{:09}", t.nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    // A zero offset always prints as Z, so +00:00 does not come back as written.
    if (t.offset == 0) {
        out += 'Z';
    } else {
        std::int32_t off = t.offset < 0 ? -t.offset : t.offset;
        out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    }
    return out;
}

std::optional<std::int64_t> parseDuration(std::string_view s) {
    bool negative = false;
    // A single sign applies to the whole text, not to each number-unit pair.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare 0 is the only number accepted without a unit.
    if (s == "0") return 0;
    if (s.empty()) return std::nullopt;
    static const std::pair<std::string_view, std::int64_t> units[] = {
        {"ns", 1}, {"us", 1000}, {"\u00b5s", 1000}, {"\u03bcs", 1000}, {"ms", 1000000}, {"s", 1000000000},
        {"m", 60LL * 1000000000}, {"h", 3600LL * 1000000000},
    };
    // Totals are kept in 128 bits and compared against 2^63. A positive total may reach at most
    // 2^63-1, while a negative one may reach -2^63.
    constexpr __int128 limit = static_cast<__int128>(1) << 63;
    __int128 total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
        __int128 whole = 0;
        std::size_t i = 0;
        bool any = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
            whole = whole * 10 + (s[i] - '0');
            if (whole > limit) return std::nullopt;
            any = true;
        }
        __int128 frac = 0, scale = 1;
        if (i < s.size() && s[i] == '.') {
            for (i++; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
                any = true;
                // Fraction digits past the eighteenth are read but ignored, which keeps frac and
                // scale within range.
                if (scale < static_cast<__int128>(1000000000000000000LL)) {
                    frac = frac * 10 + (s[i] - '0');
                    scale *= 10;
                }
            }
        }
        if (!any) return std::nullopt;
        std::size_t u = i;
        while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
        std::string_view unit = s.substr(i, u - i);
        std::int64_t factor = 0;
        for (const auto& [name, f] : units)
            if (name == unit) factor = f;
        if (factor == 0) return std::nullopt;
        // The fraction is scaled by the unit and truncated. For example, 1.5s gives 1000000000 +
        // 5*1000000000/10 = 1500000000.
        __int128 v = whole * factor + frac * factor / scale;
        // This rejects a whole part whose product with the unit would exceed 2^63.
        if (whole > limit / factor) return std::nullopt;
        total += v;
        if (total > limit) return std::nullopt;
        s.remove_prefix(u);
    }
    if (!negative && total == limit) return std::nullopt;
    return static_cast<std::int64_t>(negative ? -total : total);
}

// The offset is the one os::utcOffset reports for this instant, not for the current time.
zonedTime localTime(std::int64_t seconds, std::int32_t nanos) {
    return zonedTime{seconds, nanos, static_cast<std::int32_t>(os::utcOffset(static_cast<std::time_t>(seconds)))};
}

zonedTime localTime(clock_time t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Floor division keeps nanos between 0 and 999999999 for instants before the epoch.
    std::int64_t secs = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
    return localTime(secs, static_cast<std::int32_t>(ns - secs * 1000000000));
}

}  // namespace ostrel::service
