//go:build wasip1

package main

func checkPlatform() {
	panic("ping is not supported on wasip1")
}
