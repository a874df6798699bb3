package ostrel

// ABILevel is the level of the module ABI that this package speaks. A built
// manifest declares it, and the local test host answers its greeting with the
// level it implements.
const ABILevel = 16

// Periods of periodic counters and sorted sets.
const (
	Day   = "day"
	Week  = "week"
	Month = "month"
)

// Orders of sorted sets: Descending ranks higher scores first.
const (
	Descending = "desc"
	Ascending  = "asc"
)

// Log levels of a log entry.
const (
	levelDebug = "debug"
	levelInfo  = "info"
	levelWarn  = "warn"
	levelError = "error"
)

// errorInsufficient is the error code with which the host answers a spend or
// debit that the balance does not cover.
const errorInsufficient = "insufficient"

// The data operations: the complete vocabulary the host understands.
const (
	opCounterGet   = "counter.get"
	opCounterAdd   = "counter.add"
	opCounterSpend = "counter.spend"
	opCounterSet   = "counter.set"

	opValueGet    = "value.get"
	opValuePut    = "value.put"
	opValueDelete = "value.delete"

	opSetAdd    = "set.add"
	opSetRemove = "set.remove"
	opSetHas    = "set.has"
	opSetList   = "set.list"
	opSetCount  = "set.count"

	opRegenGet   = "regen.get"
	opRegenSpend = "regen.spend"
	opRegenAdd   = "regen.add"
	opRegenFill  = "regen.fill"

	opSortedSetBest   = "sortedSet.best"
	opSortedSetAdd    = "sortedSet.add"
	opSortedSetSet    = "sortedSet.set"
	opSortedSetRemove = "sortedSet.remove"
	opSortedSetScore  = "sortedSet.score"
	opSortedSetRank   = "sortedSet.rank"
	opSortedSetTop    = "sortedSet.top"
	opSortedSetCount  = "sortedSet.count"
	opSortedSetTotal  = "sortedSet.total"

	opLedgerBalance = "ledger.balance"
	opLedgerCredit  = "ledger.credit"
	opLedgerDebit   = "ledger.debit"

	opContentList    = "content.list"
	opContentGet     = "content.get"
	opContentBy      = "content.by"
	opContentActive  = "content.active"
	opContentCurrent = "content.current"

	opModuleCall     = "module.call"
	opEventEmit      = "event.emit"
	opTimerAt        = "timer.at"
	opTimerCancel    = "timer.cancel"
	opPlayerProfiles = "player.profiles"
)

// The two errors of the SDK itself. Their codes are reserved: a module cannot
// declare an error with either code.
var (
	// ErrInvalidArguments is returned when a call's arguments do not decode
	// into the function's argument type.
	ErrInvalidArguments = Error("invalid_arguments", "arguments do not match the function")

	// ErrInsufficient is returned by the spends and debits that the balance
	// does not cover; nothing is changed then.
	ErrInsufficient = Error(errorInsufficient, "insufficient balance")
)
