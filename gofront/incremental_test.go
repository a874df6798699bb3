package main

import (
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"strings"
	"testing"
	"time"
)

// After each edit, a check that leaves out the bodies of the files the edit cannot have changed the meaning
// of answers byte for byte what a full check answers, failures included, and it leaves out what it should.
func TestPartialCheckGivesTheFactsOfAFullOne(t *testing.T) {
	sdk, err := filepath.Abs("../sdk/go")
	if err != nil {
		t.Fatal(err)
	}
	work, cache := t.TempDir(), t.TempDir()
	dir := filepath.Join(work, "m")
	write := func(name, text string) {
		t.Helper()
		if err := os.MkdirAll(dir, 0o755); err != nil {
			t.Fatal(err)
		}
		if err := os.WriteFile(filepath.Join(dir, name), []byte(text), 0o644); err != nil {
			t.Fatal(err)
		}
	}
	write("go.mod", "module example.com/m\n\ngo 1.27.0\n")
	write("go.work", "go 1.27.0\n\nuse (\n\t.\n\t"+sdk+"\n)\n")
	write("main.go", "package main\n\nimport \"ostrel.dev/sdk/ostrel\"\n\ntype Player struct {\n\tostrel.Player\n\tClicks ostrel.Counter\n}\n\nfunc main() {}\n")
	write("limits.go", "package main\n\nconst limit = 10\n\nfunc helper() int64 { return limit }\n")
	write("click.go", "package main\n\nimport \"strings\"\n\n//ostrel:mutation\nfunc (p *Player) Click() (int64, error) {\n\t_ = strings.ToUpper(\"x\")\n\tp.Clicks.Add(helper())\n\treturn p.Clicks.Get(), nil\n}\n")
	write("table.go", "package main\n\nvar table = [limit]int{}\n\n// Size tells the table's size.\n//\n//ostrel:query\nfunc (p *Player) Size() (int, error) { return len(table), nil }\n")
	write("spend.go", "package main\n\n//ostrel:mutation\nfunc (p *Player) Spend() error {\n\tp.Clicks.Spend(1)\n\treturn nil\n}\n")
	write("other.go", "package main\n\nfunc other() string { return \"other\" }\n")
	old := time.Date(2026, 1, 2, 3, 4, 5, 0, time.UTC)
	filepath.Walk(work, func(path string, _ os.FileInfo, err error) error {
		if err == nil {
			err = os.Chtimes(path, old, old)
		}
		return err
	})

	walk := []string{"Event", "Catalog", "Counter.Spend"}
	answer := func(s *session) string {
		t.Helper()
		names, _ := filepath.Glob(filepath.Join(dir, "*.go"))
		s.commentPrefix, s.walk = "//ostrel:", walk
		if _, err := s.parse(names); err != nil {
			return "parse: " + err.Error()
		}
		facts, err := s.check("package main\n\nimport _ \"ostrel.dev/sdk/ostrel\"\n", "ostrel.dev/sdk/ostrel", false)
		if err != nil {
			return "error: " + err.Error()
		}
		data, _ := json.Marshal(facts)
		return string(data)
	}
	check := func() (string, int) {
		s := &session{dir: dir, goCommand: "go", listCache: cache, listKeyText: "partial"}
		got := answer(s)
		return got, s.leftOut
	}
	if got, _ := check(); strings.HasPrefix(got, "error") {
		t.Fatal(got)
	}

	cases := []struct {
		name    string
		edit    func()
		leftOut int // of main, limits, click, table, spend, other and the glue (spend is always whole: its walk told a use)
	}{
		{"nothing changed", func() {}, 6},
		{"a body changed", func() {
			write("other.go", "package main\n\nfunc other() string { return \"changed\" }\n")
		}, 5},
		// table's type and the body of table.go follow the constant; click.go calls helper, whose type does not.
		{"a constant that other files use", func() {
			write("limits.go", "package main\n\nconst limit = 12\n\nfunc helper() int64 { return limit }\n")
		}, 4},
		// A failure reads as a full check's.
		{"a signature that breaks an unchanged body", func() {
			write("limits.go", "package main\n\nconst limit = 12\n\nfunc helper() string { return \"x\" }\n")
		}, 0},
		// The record is of the last success: the module is as it was then.
		{"back to a good module", func() {
			write("limits.go", "package main\n\nconst limit = 12\n\nfunc helper() int64 { return limit }\n")
		}, 6},
		{"a method added to the player", func() {
			write("other.go", "package main\n\nfunc other() string { return \"changed\" }\n\nfunc (p *Player) Other() {}\n")
		}, 2},
		{"a file removed", func() { os.Remove(filepath.Join(dir, "other.go")) }, 2},
		{"a new use of a walked object in an unchanged body's file", func() {
			write("other.go", "package main\n\nfunc (p *Player) Again() {\n\tp.Clicks.Spend(2)\n}\n")
		}, 2},
	}
	// The record a check keeps is byte for byte the one a check from scratch keeps: what it takes again
	// from the last record for a file whose content is the same is what describing the file gives.
	record := func(cache string) string {
		names, _ := filepath.Glob(filepath.Join(cache, "*.decls.json"))
		if len(names) != 1 {
			return fmt.Sprintf("%d records", len(names))
		}
		data, _ := os.ReadFile(names[0])
		return string(data)
	}
	for _, c := range cases {
		c.edit()
		got, leftOut := check()
		scratch := t.TempDir()
		want := answer(&session{dir: dir, goCommand: "go", listCache: scratch, listKeyText: "partial"})
		if got != want {
			t.Errorf("%s: the partial check answers otherwise:\ngot  %.400s\nwant %.400s", c.name, got, want)
		}
		if !strings.HasPrefix(want, "error") && record(cache) != record(scratch) {
			t.Errorf("%s: the record kept differs from a check's from scratch:\ngot  %.400s\nwant %.400s", c.name,
				record(cache), record(scratch))
		}
		if leftOut != c.leftOut {
			t.Errorf("%s: %d files without bodies, want %d", c.name, leftOut, c.leftOut)
		}
	}
}
