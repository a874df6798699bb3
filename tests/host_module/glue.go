// Glue written by hand in the form the generator writes it: the built manifest and the dispatcher.
package main

import "ostrel.dev/sdk/ostrel"

const manifest = `{"module":"shop","abi":16,
"requires":{"bank":"^1.0.0"},
"functions":{
 "earn":{"kind":"mutation"},"look":{"kind":"query"},"spend":{"kind":"mutation"},"cheat":{"kind":"query"},
 "remember":{"kind":"mutation"},"recall":{"kind":"query"},"forget":{"kind":"mutation"},
 "tire":{"kind":"mutation"},"rest":{"kind":"mutation"},"vigor":{"kind":"query"},
 "tag":{"kind":"mutation"},"untag":{"kind":"mutation"},
 "score":{"kind":"mutation"},"ranking":{"kind":"query"},
 "shelf":{"kind":"query"},"buy":{"kind":"mutation"},
 "remind":{"kind":"mutation"},
 "pay":{"kind":"mutation"},"audit":{"kind":"mutation"},
 "who":{"kind":"query"}},
"on":["timer:tick","timer:nightly"],
"primitives":{
 "coins":{"type":"counter"},
 "daily":{"type":"counter","period":"day"},
 "visits":{"type":"counter","keyed":true},
 "pot":{"type":"counter","owner":"project"},
 "note":{"type":"value"},
 "energy":{"type":"regen"},
 "tags":{"type":"set","member":"string"},
 "ids":{"type":"set","member":"integer","fast":true},
 "board":{"type":"sortedSet","total":true,"owner":"project"}},
"content":{
 "items":{"key":"id","indexes":["kind"]},
 "seasons":{"window":"window","exclusive":true}},
"events":{"gift":{}},
"timers":{"tick":{},"nightly":{"owner":"project"}}}`

func init() {
	ostrel.Register(manifest, dispatch, func() {})
}

func call[A any, R any](arguments []byte, f func(A) (R, error)) (any, error) {
	a, err := ostrel.DecodeArguments[A](arguments)
	if err != nil {
		return nil, err
	}
	return f(a)
}

func none[R any](f func() (R, error)) func(struct{}) (R, error) {
	return func(struct{}) (R, error) { return f() }
}

func dispatch(function string, arguments []byte) (any, error) {
	switch function {
	case "earn":
		return call(arguments, earn)
	case "look":
		return call(arguments, none(look))
	case "spend":
		return call(arguments, spend)
	case "cheat":
		return call(arguments, none(cheat))
	case "remember":
		return call(arguments, remember)
	case "recall":
		return call(arguments, none(recall))
	case "forget":
		return call(arguments, none(forget))
	case "tire":
		return call(arguments, tire)
	case "rest":
		return call(arguments, none(rest))
	case "vigor":
		return call(arguments, none(vigor))
	case "tag":
		return call(arguments, tag)
	case "untag":
		return call(arguments, untag)
	case "score":
		return call(arguments, score)
	case "ranking":
		return call(arguments, ranking)
	case "shelf":
		return call(arguments, shelf)
	case "buy":
		return call(arguments, buy)
	case "remind":
		return call(arguments, remind)
	case "timer:tick":
		return call(arguments, onTick)
	case "timer:nightly":
		return call(arguments, onNightly)
	case "pay":
		return call(arguments, pay)
	case "audit":
		return call(arguments, none(audit))
	case "who":
		return call(arguments, who)
	}
	return nil, ostrel.ErrInvalidArguments.With("no function " + function)
}
