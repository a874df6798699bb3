package ostrel

import "time"

// PeriodStart gives the start of the current Day, Week (from Monday) or Month
// of the call's clock, periods starting at the project's day start. Any other
// period gives the zero time.
func PeriodStart(period string) time.Time {
	return periodStart(invocation.Now, period, parseDayStart(invocation.DayStart))
}

// parseDayStart reads a day start "HH:MM" as the offset from midnight; a text
// that does not read counts as midnight.
func parseDayStart(text string) time.Duration {
	clock, err := time.Parse("15:04", text)
	if err != nil {
		return 0
	}
	return time.Duration(clock.Hour())*time.Hour + time.Duration(clock.Minute())*time.Minute
}

func periodStart(now time.Time, period string, dayStart time.Duration) time.Time {
	shifted := now.UTC().Add(-dayStart)
	start := time.Date(shifted.Year(), shifted.Month(), shifted.Day(), 0, 0, 0, 0, time.UTC)
	switch period {
	case Day:
	case Week:
		start = start.AddDate(0, 0, -((int(start.Weekday()) + 6) % 7))
	case Month:
		start = start.AddDate(0, 0, 1-start.Day())
	default:
		return time.Time{}
	}
	return start.Add(dayStart)
}
