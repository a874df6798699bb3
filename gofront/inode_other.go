//go:build !unix

package main

import "os"

func inode(os.FileInfo) string { return "" }
