package main

import (
	"encoding/json"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"
)

// A kept answer of go list stands for the go command only while every input that decides it is as it
// was: each change below must make the next listing ask the go command, and the one after it reuse again.
func TestKeptListingFollowsEveryInput(t *testing.T) {
	goExe, err := exec.LookPath("go")
	if err != nil {
		t.Skip("no go on PATH")
	}
	root := t.TempDir()
	dir := filepath.Join(root, "m")
	write := func(rel, text string) {
		t.Helper()
		path := filepath.Join(dir, rel)
		if err := os.MkdirAll(filepath.Dir(path), 0o755); err != nil {
			t.Fatal(err)
		}
		if err := os.WriteFile(path, []byte(text), 0o644); err != nil {
			t.Fatal(err)
		}
	}
	// Inputs written long ago: a listing is kept only when none changed around the time it ran.
	backdate := func() {
		t.Helper()
		old := time.Date(2026, 1, 2, 3, 4, 5, 0, time.UTC)
		filepath.Walk(root, func(path string, _ os.FileInfo, err error) error {
			if err == nil {
				err = os.Chtimes(path, old, old)
			}
			return err
		})
	}
	wrapper := filepath.Join(root, "go")
	writeWrapper := func(comment string) {
		t.Helper()
		text := "#!/bin/sh\n# " + comment + "\nexec " + goExe + " \"$@\"\n"
		if err := os.WriteFile(wrapper, []byte(text), 0o755); err != nil {
			t.Fatal(err)
		}
	}
	writeWrapper("first")
	write("go.mod", "module example.com/m\n\ngo 1.25\n")
	write("lib/lib.go", "package lib\n\ntype ID = int64\n")
	write("main.go", "package m\n")
	backdate()

	s := &session{dir: dir, goCommand: wrapper, listCache: filepath.Join(root, "cache"), listKeyText: "variables 1"}
	imports := []string{"example.com/m/lib", "strings"}
	list := func() (*exportTable, bool) {
		t.Helper()
		table, reused, err := s.exportData(imports, true)
		if err != nil {
			t.Fatal(err)
		}
		return table, reused
	}
	first, reused := list()
	if reused {
		t.Fatal("the first listing reused an answer")
	}
	again, reused := list()
	if !reused || again.files["example.com/m/lib"] != first.files["example.com/m/lib"] {
		t.Fatalf("an unchanged listing was not reused: %v", again.files)
	}

	entry := s.listEntryPath()
	cases := []struct {
		name   string
		change func()
	}{
		{"a local package's file", func() { write("lib/lib.go", "package lib\n\ntype ID = string\n") }},
		{"a new file in a local package", func() { write("lib/more.go", "package lib\n\nfunc F() {}\n") }},
		{"go.mod", func() { write("go.mod", "module example.com/m\n\ngo 1.25\n\n// edited\n") }},
		{"go.sum", func() { write("go.sum", "") }},
		{"go.work", func() { write("go.work", "go 1.25\n\nuse .\n") }},
		{"the caller's key (the variables)", func() { s.listKeyText = "variables 2" }},
		{"the go executable", func() { writeWrapper("second") }},
		{"the set of imports", func() { imports = append(imports, "bytes") }},
		{"an export file gone", func() {
			data, err := os.ReadFile(entry)
			if err != nil {
				t.Fatal(err)
			}
			var e listEntry
			if err := json.Unmarshal(data, &e); err != nil {
				t.Fatal(err)
			}
			e.Exports["strings"] = filepath.Join(root, "trimmed-export")
			data, _ = json.Marshal(e)
			os.WriteFile(entry, data, 0o644)
		}},
	}
	before := first
	for _, c := range cases {
		c.change()
		backdate()
		after, reused := list()
		if reused {
			t.Errorf("%s: the kept answer was reused after the change", c.name)
		}
		if _, again := list(); !again {
			t.Errorf("%s: the new answer was not kept", c.name)
		}
		if c.name == "a local package's file" && after.files["example.com/m/lib"] == before.files["example.com/m/lib"] {
			t.Errorf("%s: the export data of the changed package stayed %s", c.name, after.files["example.com/m/lib"])
		}
	}

	// A change the modification times cannot tell from the listing (made around the time it ran) leaves
	// nothing kept.
	write("lib/lib.go", "package lib\n\ntype ID = uint8\n")
	list()
	if _, reused := list(); reused {
		t.Error("a listing whose input had just changed was kept")
	}

	// A package that fails to list is never kept.
	backdate()
	imports = []string{"example.com/m/missing"}
	for i := 0; i < 2; i++ {
		table, reused, err := s.exportData(imports, true)
		if err == nil && (reused || table.errors["example.com/m/missing"] == "") {
			t.Fatalf("a failed listing was reused or lost its error: %v", table.errors)
		}
	}
	if strings.Contains(readOrEmpty(entry), "missing") {
		t.Error("a failed listing was kept")
	}
}

func readOrEmpty(path string) string {
	data, _ := os.ReadFile(path)
	return string(data)
}

// For every fixture module, a check that reuses a kept listing answers byte for byte what a check that
// asks the go command answers.
func TestKeptListingGivesTheFactsOfAFreshOne(t *testing.T) {
	fixtures, err := filepath.Abs("../tests/modules")
	if err != nil {
		t.Fatal(err)
	}
	dirs, err := os.ReadDir(fixtures)
	if err != nil {
		t.Fatal(err)
	}
	sdk, err := filepath.Abs("../sdk/go")
	if err != nil {
		t.Fatal(err)
	}
	cache, work := t.TempDir(), t.TempDir()
	old := time.Date(2026, 1, 2, 3, 4, 5, 0, time.UTC)
	for _, d := range dirs {
		// The fixture in a workspace with the SDK, as a module command leaves it, written long ago.
		dir := filepath.Join(work, d.Name())
		if err := os.CopyFS(dir, os.DirFS(filepath.Join(fixtures, d.Name()))); err != nil {
			t.Fatal(err)
		}
		mod, _ := os.ReadFile(filepath.Join(dir, "go.mod"))
		var lines []string
		for _, line := range strings.Split(string(mod), "\n") {
			if !strings.HasPrefix(line, "replace ") {
				lines = append(lines, line)
			}
		}
		os.WriteFile(filepath.Join(dir, "go.mod"), []byte(strings.Join(lines, "\n")), 0o644)
		os.WriteFile(filepath.Join(dir, "go.work"), []byte("go 1.27.0\n\nuse (\n\t.\n\t"+sdk+"\n)\n"), 0o644)
		filepath.Walk(dir, func(path string, _ os.FileInfo, err error) error {
			if err == nil {
				err = os.Chtimes(path, old, old)
			}
			return err
		})
		names, _ := filepath.Glob(filepath.Join(dir, "*.go"))
		var files []string
		for _, n := range names {
			if !strings.HasSuffix(n, "_test.go") && filepath.Base(n) != "ostrel_gen.go" {
				files = append(files, n)
			}
		}
		if len(files) == 0 {
			continue
		}
		answer := func(s *session) string {
			t.Helper()
			if _, err := s.parse(files); err != nil {
				return "parse: " + err.Error()
			}
			name := "main"
			if len(s.files) > 0 {
				name = s.files[0].Name.Name
			}
			facts, err := s.check("package "+name+"\n\nimport _ \"ostrel.dev/sdk/ostrel\"\n", "ostrel.dev/sdk/ostrel", false)
			if err != nil {
				return "error: " + err.Error()
			}
			data, _ := json.Marshal(facts)
			return string(data)
		}
		fresh := answer(&session{dir: dir, goCommand: "go"})
		kept := &session{dir: dir, goCommand: "go", listCache: cache, listKeyText: "fixtures"}
		first := answer(kept)
		second := answer(kept)
		if kept.listRuns != 1 {
			t.Errorf("%s: %d listings, want 1 (the second check reuses the first)", d.Name(), kept.listRuns)
		}
		if first != fresh || second != fresh {
			t.Errorf("%s: a kept listing answers otherwise:\nfresh  %.300s\nfirst  %.300s\nsecond %.300s", d.Name(), fresh, first, second)
		}
	}
}

// The temporaries of a front end killed while it wrote an entry go with a later front end's listing; those
// a live writer holds, those made since it started and the entries themselves stay.
func TestLeftoversOfAKilledFrontEndAreRemoved(t *testing.T) {
	dir := t.TempDir()
	old := started.Add(-time.Minute)
	write := func(name string) string {
		t.Helper()
		path := filepath.Join(dir, name)
		if err := os.WriteFile(path, []byte("{"), 0o644); err != nil {
			t.Fatal(err)
		}
		if err := os.Chtimes(path, old, old); err != nil {
			t.Fatal(err)
		}
		return path
	}
	write(temporaryPrefix + "111")
	write("0123.json")
	held, err := os.OpenFile(write(temporaryPrefix+"222"), os.O_WRONLY, 0)
	if err != nil {
		t.Fatal(err)
	}
	defer held.Close()
	lockTemporary(held)
	if err := os.WriteFile(filepath.Join(dir, temporaryPrefix+"333"), nil, 0o644); err != nil {
		t.Fatal(err)
	}
	(&session{listCache: dir, dir: dir}).reuseListing("key")
	var left []string
	entries, _ := os.ReadDir(dir)
	for _, e := range entries {
		left = append(left, e.Name())
	}
	want := []string{temporaryPrefix + "222", temporaryPrefix + "333", "0123.json"}
	if strings.Join(left, " ") != strings.Join(want, " ") {
		t.Errorf("left %v, want %v", left, want)
	}
}
