//go:build !wasip1

package ostrel

import "strings"

// noTest is the text with which an operation ends outside a test: natively a
// module only runs under the test harness.
const noTest = "ostrel: a module runs in a release or in a test started with ostrel.NewTest"

// operation hands one encoded data operation to the active test, which
// answers it through the local test host.
func operation(request []byte) []byte {
	test := activeTest
	if test == nil {
		panic(noTest)
	}
	return test.operate(request)
}

// writeLog prints an encoded log entry through the active test's log, as its
// level, ": " and its message. Without an active test the entry is dropped.
func writeLog(entry []byte) {
	test := activeTest
	if test == nil {
		return
	}
	var record logEntry
	test.decode(entry, &record)
	test.testing.Logf("%s: %s", record.Level, record.Message)
}

// abort ends the running call. In a test it fails the test, naming the
// running function; outside one it panics.
func abort(text string) {
	if test := activeTest; test != nil {
		test.testing.Helper()
		test.trap(strings.TrimPrefix(text, "ostrel: "))
	}
	panic(text)
}
