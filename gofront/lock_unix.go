//go:build unix

package main

import (
	"os"
	"syscall"
)

// lockTemporary marks a temporary as held by a live writer for as long as its descriptor is open; the
// kernel drops the lock with a writer that died.
func lockTemporary(f *os.File) {
	syscall.Flock(int(f.Fd()), syscall.LOCK_EX|syscall.LOCK_NB)
}

// removeIfUnheld removes a leftover temporary unless a live writer holds it.
func removeIfUnheld(path string) {
	f, err := os.OpenFile(path, os.O_RDONLY|syscall.O_NOFOLLOW|syscall.O_NONBLOCK, 0)
	if err != nil {
		return
	}
	defer f.Close()
	if syscall.Flock(int(f.Fd()), syscall.LOCK_EX|syscall.LOCK_NB) == nil {
		os.Remove(path)
	}
}

// syncDirectory flushes a directory's entries, so that a rename into it outlives a power cut.
func syncDirectory(dir string) {
	if d, err := os.Open(dir); err == nil {
		d.Sync()
		d.Close()
	}
}
