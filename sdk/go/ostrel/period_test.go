package ostrel

import (
	"testing"
	"time"
)

func TestPeriodStart(t *testing.T) {
	at := func(text string) time.Time {
		value, err := time.Parse(time.RFC3339, text)
		if err != nil {
			t.Fatal(err)
		}
		return value
	}
	cases := []struct {
		now, dayStart, period, want string
	}{
		// The clock is after the day start of 13:00 only on the day before.
		{"2026-01-05T12:00:00Z", "13:00", Day, "2026-01-04T13:00:00Z"},
		{"2026-01-05T12:00:00Z", "13:00", Week, "2025-12-29T13:00:00Z"},
		{"2026-01-05T12:00:00Z", "13:00", Month, "2026-01-01T13:00:00Z"},
		{"2026-01-05T13:00:00Z", "13:00", Day, "2026-01-05T13:00:00Z"},
		{"2026-01-05T13:00:00Z", "13:00", Week, "2026-01-05T13:00:00Z"},
		// A Sunday belongs to the week that began on the Monday before.
		{"2026-01-11T23:59:59Z", "00:00", Week, "2026-01-05T00:00:00Z"},
		// Before the day start on the first of a month is still the month before.
		{"2026-03-01T05:59:00Z", "06:00", Month, "2026-02-01T06:00:00Z"},
		{"2026-03-01T05:59:00Z", "06:00", Week, "2026-02-23T06:00:00Z"},
		// The clock's zone does not matter; the periods are of UTC.
		{"2026-01-05T01:00:00+03:00", "00:00", Day, "2026-01-04T00:00:00Z"},
		// A day start that does not read counts as midnight.
		{"2026-01-05T12:00:00Z", "noon", Day, "2026-01-05T00:00:00Z"},
		{"2026-01-05T12:00:00Z", "", Day, "2026-01-05T00:00:00Z"},
		{"2026-01-05T12:00:00Z", "13:00", "never", ""},
		{"2026-01-05T12:00:00Z", "13:00", "", ""},
	}
	saved := invocation
	defer func() { invocation = saved }()
	for _, c := range cases {
		invocation = callInput{Now: at(c.now), DayStart: c.dayStart}
		got := PeriodStart(c.period)
		var want time.Time
		if c.want != "" {
			want = at(c.want)
		}
		if !got.Equal(want) || got.IsZero() != want.IsZero() {
			t.Errorf("PeriodStart(%q) at %s with day start %q = %v, want %v", c.period, c.now, c.dayStart, got, want)
		}
	}
}
