package ostrel

// Member is the constraint of set members: strings and integers.
type Member interface {
	~string | ~int | ~int8 | ~int16 | ~int32 | ~int64 | ~uint8 | ~uint16 | ~uint32
}

// Set is a set of strings or integers.
type Set[T Member] struct {
	name string
	key  string
}

// NewSet gives the handle of a set; the generated glue makes them.
func NewSet[T Member](name, key string) Set[T] {
	return Set[T]{name: name, key: key}
}

func (s Set[T]) member(op string, member T) operationResponse {
	return operate(operationRequest{Op: op, Name: s.name, Key: s.key, Body: encode(member)})
}

// Add adds the member and reports whether it was new.
func (s Set[T]) Add(member T) bool {
	return !s.member(opSetAdd, member).Found
}

// Remove removes the member and reports whether it was there.
func (s Set[T]) Remove(member T) bool {
	return s.member(opSetRemove, member).Found
}

// Has reports whether the member is in the set.
func (s Set[T]) Has(member T) bool {
	return s.member(opSetHas, member).Found
}

// All gives the members in ascending order.
func (s Set[T]) All() []T {
	var members []T
	decode(operate(operationRequest{Op: opSetList, Name: s.name, Key: s.key}).Body, &members)
	return members
}

// Count gives the number of members.
func (s Set[T]) Count() int {
	return int(operate(operationRequest{Op: opSetCount, Name: s.name, Key: s.key}).Number)
}
