package main

import "ostrel.dev/sdk/ostrel"

var ErrPoor = ostrel.Error("broke", "poor")
