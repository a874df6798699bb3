package ostrel

import "time"

// Window is a span of time from Start up to, but not including, End. A zero
// Start means since always, a zero End until forever.
type Window struct {
	Start time.Time `json:"start,omitzero"`
	End   time.Time `json:"end,omitzero"`
}

// Finished reports whether the window has an end and the call's clock has
// reached it.
func (w Window) Finished() bool {
	return !w.End.IsZero() && !Now().Before(w.End)
}

// Open reports whether the call's clock is inside the window.
func (w Window) Open() bool {
	return (w.Start.IsZero() || !Now().Before(w.Start)) && !w.Finished()
}

// Closed reports whether the window is not open.
func (w Window) Closed() bool {
	return !w.Open()
}
