package main

import "ostrel.dev/sdk/ostrel"

var ErrLate = ostrel.Error("late", "too late")
