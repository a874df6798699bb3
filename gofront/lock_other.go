//go:build !unix

package main

import "os"

// Elsewhere an open file cannot be removed: a live writer's temporary stays by itself.
func lockTemporary(*os.File) {}

func removeIfUnheld(path string) { os.Remove(path) }

func syncDirectory(string) {}
