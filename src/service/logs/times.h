// Times as the call log speaks them: RFC 3339 with fractional seconds and a zone offset, and duration texts
// such as "1h30m", "90m" or "250ms".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"

namespace ostrel::service {

// An instant with the zone offset it is shown in.
struct zonedTime {
    std::int64_t seconds = 0;  // since the Unix epoch
    std::int32_t nanos = 0;    // 0 to 999,999,999
    std::int32_t offset = 0;   // seconds east of UTC
};

// "2026-10-27T14:00:00Z", "2026-10-27T14:00:00.25+02:00"; nullopt when the text is not one.
std::optional<zonedTime> parseRFC3339(std::string_view s);
// Up to nine fractional digits without trailing zeros; "Z" for offset zero.
std::string formatRFC3339(const zonedTime& t);
// Nanoseconds of a duration text: decimal numbers with units ns, us, µs, ms, s, m, h; nullopt when invalid.
std::optional<std::int64_t> parseDuration(std::string_view s);

// The instant in the local time zone of this process.
zonedTime localTime(clock_time t);
zonedTime localTime(std::int64_t seconds, std::int32_t nanos);

}  // namespace ostrel::service
