package main

import (
	"bytes"
	"encoding/json"
	"go/importer"
	"go/token"
	"os"
	"path/filepath"
	"testing"
)

const shopGlue = `package shop

import "ostrel.dev/sdk/ostrel"

var Items = ostrel.Catalog[Item]("items")

type Price = ostrel.Amount
`

// The facts of a package type-checked against export data must be those of a check that reads every
// import from source: generic SDK types, their instances and aliases of SDK types included.
func TestExportDataGivesTheFactsOfASourceCheck(t *testing.T) {
	dir, err := filepath.Abs("../tests/modules/shop")
	if err != nil {
		t.Fatal(err)
	}
	s := &session{dir: dir, goCommand: "go"}
	if _, err := s.parse([]string{filepath.Join(dir, "player.go"), filepath.Join(dir, "other.go")}); err != nil {
		t.Fatal(err)
	}
	fromExport, err := s.check(shopGlue, "ostrel.dev/sdk/ostrel", false)
	if err != nil {
		t.Fatal(err)
	}
	fromSource, err := s.check(shopGlue, "ostrel.dev/sdk/ostrel", true)
	if err != nil {
		t.Fatal(err)
	}
	a, _ := json.MarshalIndent(fromExport, "", " ")
	b, _ := json.MarshalIndent(fromSource, "", " ")
	if !bytes.Equal(a, b) {
		t.Fatalf("export data and source disagree:\n%s\n----\n%s", a, b)
	}
	// The comparison means something only when the table holds what it is about.
	want := map[string]string{
		"shop.Gold":                 "alias",
		"shop.Price":                "alias",
		"ostrel.Value[int]":         "named",
		"ostrel.Value[T any]":       "named",
		"ostrel.Records[shop.Item]": "named",
		"ostrel.Content[shop.Item]": "named",
		"~string | ~int | ~int8 | ~int16 | ~int32 | ~int64 | ~uint8 | ~uint16 | ~uint32": "union",
	}
	for _, ty := range fromExport.Types {
		if want[ty.Text] == ty.Of {
			delete(want, ty.Text)
		}
	}
	if len(want) > 0 {
		t.Errorf("types missing from the table: %v", want)
	}
}

// An export data file that opens but cannot be read (another Go release wrote it, or it is damaged) is
// told apart from a package that has no export data: only the former asks for a front end built with the
// selected Go.
func TestUnreadableExportDataIsToldApart(t *testing.T) {
	garbage := filepath.Join(t.TempDir(), "fmt.a")
	if err := os.WriteFile(garbage, []byte("!<arch>\nnot export data of any Go\n"), 0o644); err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		name       string
		table      *exportTable
		unreadable bool
	}{
		{"unreadable file", &exportTable{files: map[string]string{"fmt": garbage}}, true},
		{"missing file", &exportTable{files: map[string]string{"fmt": garbage + ".gone"}}, false},
		{"no export data", &exportTable{errors: map[string]string{"fmt": "no Go files"}}, false},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			r := &readingImporter{Importer: importer.ForCompiler(token.NewFileSet(), "gc", c.table.open), table: c.table}
			if _, err := r.Import("fmt"); err == nil {
				t.Fatal("import succeeded")
			}
			if got := r.unreadable != nil; got != c.unreadable {
				t.Fatalf("unreadable = %v (%v), want %v", got, r.unreadable, c.unreadable)
			}
		})
	}
}
