package main

import (
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strings"
	"time"
)

// The answers of go list -export are kept in the directory given with -listcache, one entry per module
// directory. An entry is used again only while everything that decided it is as it was:
//
//   - the key: what the caller says decides the go command (-listkey: its variables and settings), the
//     module directory, the go executable (path, the file it names, size, modification time, inode) and
//     the set of imports;
//   - the recorded inputs: go.work, go.work.sum, go.mod and go.sum of the directory and every directory
//     above it, vendor/modules.txt, and for every listed package that is not in the standard library or
//     in the module cache (the module's own packages, the SDK, replaced and used directories, vendored
//     copies) the names of its directory's entries and the content of each of its files, with the go.mod
//     and go.sum of its module;
//   - every export file it names still exists.
//
// An answer is kept only when every package was listed without an error and no recorded input was
// modified shortly before or while the go command ran (its modification time could not tell the change).

// racyWindow is how close to the start of a listing an input's modification time may come before the
// answer is not kept: file systems whose clocks are coarse round it down.
const racyWindow = 2 * time.Second

type listEntry struct {
	Key     string            `json:"key"`
	Inputs  []listInput       `json:"inputs"`
	Exports map[string]string `json:"exports"`
}

type listInput struct {
	Path string `json:"path"`
	Hash string `json:"hash"`
}

// listedPackage is what go list -json says of one package.
type listedPackage struct {
	ImportPath string
	Export     string
	Dir        string
	Standard   bool
	Error      *struct{ Err string }
	DepsErrors []*struct{ Err string }
	Module     *listedModule
}

type listedModule struct {
	Path    string
	Version string
	Dir     string
	GoMod   string
	Replace *listedModule
}

func (s *session) listEntryPath() string {
	sum := sha256.Sum256([]byte(s.dir))
	return filepath.Join(s.listCache, hex.EncodeToString(sum[:16])+".json")
}

// listKey is the key of a listing of these imports; empty when the go executable cannot be looked at.
func (s *session) listKey(paths []string) string {
	goExe := s.goCommand
	if !strings.ContainsRune(goExe, filepath.Separator) {
		found, err := exec.LookPath(goExe)
		if err != nil {
			return ""
		}
		goExe = found
	}
	goExe, err := filepath.Abs(goExe)
	if err != nil {
		return ""
	}
	real, err := filepath.EvalSymlinks(goExe)
	if err != nil {
		return ""
	}
	fi, err := os.Stat(real)
	if err != nil {
		return ""
	}
	sorted := append([]string{}, paths...)
	sort.Strings(sorted)
	h := sha256.New()
	fmt.Fprintf(h, "%s\n%s\n%s %s %d %d %s\n", s.listKeyText, s.dir, goExe, real, fi.Size(), fi.ModTime().UnixNano(), inode(fi))
	for _, p := range sorted {
		fmt.Fprintf(h, "import %s\n", p)
	}
	return hex.EncodeToString(h.Sum(nil))
}

// reuseListing gives the kept answer for the key, or nil.
func (s *session) reuseListing(key string) *exportTable {
	removeLeftovers(s.listCache)
	data, err := os.ReadFile(s.listEntryPath())
	if err != nil {
		return nil
	}
	var e listEntry
	if json.Unmarshal(data, &e) != nil || e.Key != key || e.Exports == nil {
		return nil
	}
	for _, in := range e.Inputs {
		if h, _ := inputHash(in.Path); h != in.Hash {
			return nil
		}
	}
	for _, f := range e.Exports {
		if f == "" {
			return nil
		}
		if _, err := os.Stat(f); err != nil {
			return nil
		}
	}
	return &exportTable{files: e.Exports, errors: map[string]string{}}
}

// keepListing stores a successful listing that started at start. Failing to store it changes nothing.
func (s *session) keepListing(key string, listed []listedPackage, start time.Time) {
	inputs := map[string]bool{}
	for d := filepath.Clean(s.dir); ; d = filepath.Dir(d) {
		for _, name := range []string{"go.work", "go.work.sum", "go.mod", "go.sum"} {
			inputs[filepath.Join(d, name)] = true
		}
		if d == filepath.Dir(d) {
			break
		}
	}
	inputs[filepath.Join(s.dir, "vendor", "modules.txt")] = true
	if w := os.Getenv("GOWORK"); w != "" && w != "off" && w != "auto" {
		inputs[w] = true
	}
	exports := map[string]string{}
	for _, p := range listed {
		if p.Error != nil || len(p.DepsErrors) > 0 {
			return
		}
		if p.Export == "" {
			if p.ImportPath != "unsafe" {
				return
			}
			continue
		}
		exports[p.ImportPath] = p.Export
		if p.Standard || fromModuleCache(p) {
			continue
		}
		if p.Dir == "" {
			return
		}
		inputs[p.Dir] = true
		entries, err := os.ReadDir(p.Dir)
		if err != nil {
			return
		}
		for _, e := range entries {
			if !e.IsDir() {
				inputs[filepath.Join(p.Dir, e.Name())] = true
			}
		}
		if m := p.Module; m != nil && m.GoMod != "" {
			inputs[m.GoMod] = true
			inputs[filepath.Join(filepath.Dir(m.GoMod), "go.sum")] = true
		}
	}
	entry := listEntry{Key: key, Exports: exports}
	for path := range inputs {
		h, modified := inputHash(path)
		if h == "" || !modified.Before(start.Add(-racyWindow)) {
			return
		}
		entry.Inputs = append(entry.Inputs, listInput{Path: path, Hash: h})
	}
	sort.Slice(entry.Inputs, func(i, j int) bool { return entry.Inputs[i].Path < entry.Inputs[j].Path })
	data, err := json.Marshal(entry)
	if err != nil {
		return
	}
	writeKept(s.listCache, temporaryPrefix, s.listEntryPath(), data)
}

// writeKept puts data at path in the directory dir through a temporary file named after pattern and a
// rename, so that a reader sees the old or the new whole; failing to write it changes nothing.
func writeKept(dir, pattern, path string, data []byte) {
	if os.MkdirAll(dir, 0o755) != nil {
		return
	}
	removeLeftovers(dir)
	// Written whole, flushed, renamed into place and the rename flushed, as the tool writes its own files;
	// the temporary is locked while it is written, so that no other front end takes it for a leftover.
	tmp, err := os.CreateTemp(dir, pattern)
	if err != nil {
		return
	}
	lockTemporary(tmp)
	_, werr := tmp.Write(data)
	serr := tmp.Sync()
	cerr := tmp.Close()
	if werr != nil || serr != nil || cerr != nil || os.Rename(tmp.Name(), path) != nil {
		os.Remove(tmp.Name())
		return
	}
	syncDirectory(dir)
}

// temporaryPrefix starts the name of an entry being written; declsPrefix that of a declarations record.
const (
	temporaryPrefix = ".entry-"
	declsPrefix     = ".decls-"
)

// started is when this front end began: a temporary modified since may be another writer's that has not
// locked it yet.
var started = time.Now()

// removeLeftovers removes the temporaries that front ends killed while writing left in dir: those not
// held by a live writer and not modified since this one started.
func removeLeftovers(dir string) {
	entries, err := os.ReadDir(dir)
	if err != nil {
		return
	}
	for _, e := range entries {
		temporary := strings.HasPrefix(e.Name(), temporaryPrefix) || strings.HasPrefix(e.Name(), declsPrefix)
		if !temporary || !e.Type().IsRegular() {
			continue
		}
		if fi, err := e.Info(); err != nil || !fi.ModTime().Before(started) {
			continue
		}
		removeIfUnheld(filepath.Join(dir, e.Name()))
	}
}

// fromModuleCache says whether a package comes from a versioned module of the module cache, which the
// go command never changes in place and checks against go.sum.
func fromModuleCache(p listedPackage) bool {
	m := p.Module
	if m == nil {
		return false
	}
	if m.Replace != nil {
		m = m.Replace
	}
	if m.Version == "" || m.Dir == "" {
		return false
	}
	rel, err := filepath.Rel(m.Dir, p.Dir)
	return err == nil && rel != ".." && !strings.HasPrefix(rel, ".."+string(filepath.Separator))
}

// inputHash is a digest of a file's content, of a directory's entries (names and kinds), or of the
// absence of both, with the time it was last modified (zero when absent); empty when it cannot be read.
func inputHash(path string) (string, time.Time) {
	fi, err := os.Stat(path)
	if os.IsNotExist(err) {
		return "absent", time.Time{}
	}
	if err != nil {
		return "", time.Time{}
	}
	h := sha256.New()
	if fi.IsDir() {
		entries, err := os.ReadDir(path)
		if err != nil {
			return "", time.Time{}
		}
		for _, e := range entries {
			fmt.Fprintf(h, "%s %v\n", e.Name(), e.Type())
		}
		return "dir " + hex.EncodeToString(h.Sum(nil)), fi.ModTime()
	}
	data, err := os.ReadFile(path)
	if err != nil {
		return "", time.Time{}
	}
	h.Write(data)
	return "file " + hex.EncodeToString(h.Sum(nil)), fi.ModTime()
}
