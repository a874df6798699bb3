package ostrel

// Entry is one member of a sorted set with its score and place.
type Entry struct {
	Member string `json:"member"`
	Score  int64  `json:"score"`
	Place  int64  `json:"place"`
}

// SortedSet is a leaderboard shared by all players: members with scores.
// Key, Period, Order and Previous choose the board that an operation uses.
type SortedSet struct {
	name     string
	key      string
	period   string
	order    string
	previous bool
}

// NewSortedSet gives the handle of a sorted set; the generated glue makes
// them.
func NewSortedSet(name string) SortedSet {
	return SortedSet{name: name}
}

// Key gives a copy that uses the board of the key.
func (s SortedSet) Key(key string) SortedSet {
	s.key = key
	return s
}

// Period gives a copy that uses the board of the current Day, Week or Month.
func (s SortedSet) Period(period string) SortedSet {
	s.period = period
	return s
}

// Order gives a copy that ranks in the order Descending (the default) or
// Ascending.
func (s SortedSet) Order(order string) SortedSet {
	s.order = order
	return s
}

// Previous gives a copy that reads the board of the period before the
// current one.
func (s SortedSet) Previous() SortedSet {
	s.previous = true
	return s
}

func (s SortedSet) request(op, member string, amount int64) operationRequest {
	return operationRequest{
		Op:       op,
		Name:     s.name,
		Key:      s.key,
		Member:   member,
		Amount:   amount,
		Previous: s.previous,
		Period:   s.period,
		Order:    s.order,
	}
}

// Best keeps the better of the member's score and the score.
func (s SortedSet) Best(member string, score int64) {
	operate(s.request(opSortedSetBest, member, score))
}

// Add adds an amount to the member's score.
func (s SortedSet) Add(member string, amount int64) {
	operate(s.request(opSortedSetAdd, member, amount))
}

// Set makes the score the member's score.
func (s SortedSet) Set(member string, score int64) {
	operate(s.request(opSortedSetSet, member, score))
}

// Remove removes the member.
func (s SortedSet) Remove(member string) {
	operate(s.request(opSortedSetRemove, member, 0))
}

// Score gives the member's score, and false when it is not on the board.
func (s SortedSet) Score(member string) (int64, bool) {
	response := operate(s.request(opSortedSetScore, member, 0))
	return response.Number, response.Found
}

// Rank gives the member's rank, from 1, and false when it is not on the
// board. Equal scores share a rank.
func (s SortedSet) Rank(member string) (int64, bool) {
	response := operate(s.request(opSortedSetRank, member, 0))
	return response.Number, response.Found
}

// Top gives the first count members in order, with their places.
func (s SortedSet) Top(count int) []Entry {
	var entries []Entry
	decode(operate(s.request(opSortedSetTop, "", int64(count))).Body, &entries)
	return entries
}

// Total gives the sum of all scores of a board declared with total.
func (s SortedSet) Total() int64 {
	return operate(s.request(opSortedSetTotal, "", 0)).Number
}

// Count gives the number of members.
func (s SortedSet) Count() int {
	return int(operate(s.request(opSortedSetCount, "", 0)).Number)
}
