// Times as the host keeps them: an instant with nanoseconds and the zone offset it was written with, read
// from and written as RFC 3339 text the way Go's time package does.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::host {

struct instant {
    std::int64_t seconds = 0;  // since 0001-01-01T00:00:00Z; zero with nanos zero is the zero time
    std::int32_t nanos = 0;    // 0 to 999999999
    std::int32_t offset = 0;   // seconds east of UTC; only changes how the time is written

    bool isZero() const { return seconds == 0 && nanos == 0; }
    // Instants compare by the moment they name, whatever their offset.
    bool operator==(const instant& o) const { return seconds == o.seconds && nanos == o.nanos; }
    std::strong_ordering operator<=>(const instant& o) const {
        if (auto c = seconds <=> o.seconds; c != 0) return c;
        return nanos <=> o.nanos;
    }
};

inline constexpr std::int64_t nanosPerSecond = 1000000000;

// Reads RFC 3339 text ("2026-01-05T12:00:00.5+03:00"). On failure gives false and the reason.
bool parseTime(std::string_view text, instant& out, std::string& problem);

// Appends the time as Go writes it in JSON (RFC 3339 with the fractional seconds it has, "Z" for UTC),
// in double quotes. Gives false, writing nothing, for a year outside 0 to 9999.
bool appendTime(std::string& out, const instant& t);

// The time plus whole seconds, or plus nanoseconds; the offset stays.
instant addSeconds(instant t, std::int64_t seconds);
instant addNanos(instant t, std::int64_t nanos);

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t secondsBetween(const instant& from, const instant& to);

// The start of the day, week or month that holds `now`, for days that start `dayStart` nanoseconds after
// midnight UTC. Gives false for any other period.
bool periodStart(const instant& now, std::string_view period, std::int64_t dayStart, instant& out);

}  // namespace ostrel::host
