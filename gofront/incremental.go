package main

import (
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"go/ast"
	"go/token"
	"os"
	"path/filepath"
	"runtime"
	"sort"
	"strings"
)

// A check after an edit need not look into the function bodies of files the edit cannot have changed the
// meaning of. The session keeps, per module directory beside the answers of go list, what the last
// successful check saw of each file: the digest of its content, the digest of each of its package-level
// declarations (a function's signature without its body), the identifiers it mentions anywhere, and whether
// its walk reported anything.
//
// The next check compares. A package-level name is touched when its declarations differ (added, removed or
// changed; a method touches its name and its receiver's type name). A file must be checked whole when its
// content changed, when its walk reported something last time, or when it mentions a touched name. A
// declaration whose text outside function bodies mentions a touched name may have another type now, so its
// name counts as touched too, until nothing changes. Every other file is checked with its function bodies
// left out: its bodies mention no touched name, so they type-check as before, and their facts (methods,
// package-level variables, signatures, scope) come from the declarations, which are checked in full. An error the check reports anywhere but as a soft error (an import used only in a left-out body)
// of a file without its bodies makes a full check, so that failures read as they always do.
//
// The record holds only for the same imports' export data, the same Go language version of the module, the
// same walk filter and comment prefix and the same build of this program; it is written only after a
// successful check, through a temporary file and a rename. A record that cannot be read is a full check.

type fileRecord struct {
	Digest string              `json:"digest"`
	Decls  map[string][]string `json:"decls"`
	// The identifiers each declaration mentions outside function bodies: what its type may depend on.
	DeclMentions map[string][]string `json:"declMentions"`
	Mentions     []string            `json:"mentions"`
	Walked       bool                `json:"walked"`
}

type declRecord struct {
	Key   string                 `json:"key"`
	Files map[string]*fileRecord `json:"files"`
}

// recordKey is what a record holds for: empty when no record may be kept.
func (s *session) recordKey(exports *exportTable, sdk string) string {
	if s.listCache == "" || s.overlay != "" || s.walk == nil || exports == nil {
		return ""
	}
	h := sha256.New()
	fmt.Fprintf(h, "ostrel gofront declarations 1\n%s\n%s\n%s\n%s\n%q\n%q\n", runtime.Version(), s.dir,
		moduleGoVersion(s.dir), sdk, s.commentPrefix, s.walk)
	if exe, err := os.Executable(); err == nil {
		if fi, err := os.Stat(exe); err == nil {
			fmt.Fprintf(h, "%s %d %d\n", exe, fi.Size(), fi.ModTime().UnixNano())
		}
	}
	paths := make([]string, 0, len(exports.files))
	for p, f := range exports.files {
		if f != "" {
			paths = append(paths, p)
		}
	}
	sort.Strings(paths)
	for _, p := range paths {
		fmt.Fprintf(h, "%s %s\n", p, exports.files[p])
	}
	return hex.EncodeToString(h.Sum(nil))
}

func (s *session) recordPath() string {
	sum := sha256.Sum256([]byte(s.dir))
	return filepath.Join(s.listCache, hex.EncodeToString(sum[:16])+".decls.json")
}

func (s *session) readRecord(key string) *declRecord {
	data, err := os.ReadFile(s.recordPath())
	if err != nil {
		return nil
	}
	var r declRecord
	if json.Unmarshal(data, &r) != nil || r.Key != key || r.Files == nil {
		return nil
	}
	return &r
}

// keepRecord stores the record of a successful check. Failing to store it changes nothing.
func (s *session) keepRecord(r *declRecord) {
	data, err := json.Marshal(r)
	if err != nil {
		return
	}
	writeKept(s.listCache, declsPrefix, s.recordPath(), data)
}

// describeAgain is describeFile, or the record of the last check for a file of the same content: all but
// its walk comes from the content alone.
func describeAgain(old *declRecord, name string, fset *token.FileSet, f *ast.File, src []byte) *fileRecord {
	sum := sha256.Sum256(src)
	if old != nil {
		if was := old.Files[name]; was != nil && was.Digest == hex.EncodeToString(sum[:]) && was.Decls != nil &&
			was.DeclMentions != nil {
			again := *was
			again.Walked = false
			return &again
		}
	}
	return describeFile(fset, f, src)
}

// describeFile is the record of one file as parsed, without its walk.
func describeFile(fset *token.FileSet, f *ast.File, src []byte) *fileRecord {
	sum := sha256.Sum256(src)
	r := &fileRecord{Digest: hex.EncodeToString(sum[:]), Decls: map[string][]string{}, DeclMentions: map[string][]string{}}
	text := func(from, to token.Pos) string {
		file := fset.File(from)
		if file == nil || !to.IsValid() {
			return ""
		}
		a, b := file.Offset(from), file.Offset(to)
		if a < 0 || b > len(src) || a > b {
			return ""
		}
		h := sha256.Sum256(src[a:b])
		return hex.EncodeToString(h[:16])
	}
	declMentions := map[string]map[string]bool{}
	add := func(name, digest string, nodes ...ast.Node) {
		r.Decls[name] = append(r.Decls[name], digest)
		m := declMentions[name]
		if m == nil {
			m = map[string]bool{}
			declMentions[name] = m
		}
		for _, n := range nodes {
			if n == nil {
				continue
			}
			ast.Inspect(n, func(n ast.Node) bool {
				if id, ok := n.(*ast.Ident); ok {
					m[id.Name] = true
				}
				return true
			})
		}
	}
	for _, decl := range f.Decls {
		switch d := decl.(type) {
		case *ast.FuncDecl:
			digest := text(d.Pos(), d.Type.End())
			if d.Recv != nil && len(d.Recv.List) > 0 {
				add(receiverName(d.Recv.List[0].Type)+"."+d.Name.Name, digest, d.Recv, d.Type)
			} else {
				add(d.Name.Name, digest, d.Type)
			}
		case *ast.GenDecl:
			if d.Tok == token.IMPORT {
				continue
			}
			// A declaration of a group shares the group's text: iota and implicit repetition tie them.
			digest := text(d.Pos(), d.End())
			for _, spec := range d.Specs {
				switch sp := spec.(type) {
				case *ast.TypeSpec:
					add(sp.Name.Name, digest, d)
				case *ast.ValueSpec:
					for _, n := range sp.Names {
						add(n.Name, digest, d)
					}
				}
			}
		}
	}
	for name := range r.Decls {
		sort.Strings(r.Decls[name])
		for m := range declMentions[name] {
			r.DeclMentions[name] = append(r.DeclMentions[name], m)
		}
		sort.Strings(r.DeclMentions[name])
	}
	// The package clause names no object.
	seen := map[string]bool{}
	ast.Inspect(f, func(n ast.Node) bool {
		if n == f.Name {
			return false
		}
		if id, ok := n.(*ast.Ident); ok && !seen[id.Name] {
			seen[id.Name] = true
			r.Mentions = append(r.Mentions, id.Name)
		}
		return true
	})
	sort.Strings(r.Mentions)
	return r
}

// receiverName is the name of a method's receiver type: T of T, *T, T[P] and *T[P].
func receiverName(e ast.Expr) string {
	for {
		switch x := e.(type) {
		case *ast.StarExpr:
			e = x.X
		case *ast.ParenExpr:
			e = x.X
		case *ast.IndexExpr:
			e = x.X
		case *ast.IndexListExpr:
			e = x.X
		case *ast.Ident:
			return x.Name
		default:
			return ""
		}
	}
}

// touchNames adds the names a declaration key stands for: a method touches its name and its receiver type.
func touchNames(touched map[string]bool, key string) {
	if recv, name, ok := strings.Cut(key, "."); ok {
		touched[recv] = true
		touched[name] = true
		return
	}
	touched[key] = true
}

func sameDigests(a, b []string) bool {
	if len(a) != len(b) {
		return false
	}
	for i := range a {
		if a[i] != b[i] {
			return false
		}
	}
	return true
}

// unaffected says, for each of the files (by name) with their new records, whether its bodies may be left
// out given the record of the last check; nil when every file is to be checked whole.
func unaffected(old *declRecord, names []string, now []*fileRecord) []bool {
	if old == nil {
		return nil
	}
	// Names whose declarations changed, were added or were removed.
	touched := map[string]bool{}
	changed := make([]bool, len(names))
	present := map[string]bool{}
	for i, name := range names {
		present[name] = true
		was := old.Files[name]
		if was != nil && was.Digest == now[i].Digest {
			changed[i] = was.Walked
			continue
		}
		changed[i] = true
		keys := map[string]bool{}
		for k := range now[i].Decls {
			keys[k] = true
		}
		if was != nil {
			for k := range was.Decls {
				keys[k] = true
			}
		}
		for k := range keys {
			var before []string
			if was != nil {
				before = was.Decls[k]
			}
			if !sameDigests(before, now[i].Decls[k]) {
				touchNames(touched, k)
			}
		}
	}
	for name, was := range old.Files {
		if !present[name] {
			for k := range was.Decls {
				touchNames(touched, k)
			}
		}
	}
	// A declaration that mentions a touched name may have another type now: its name is touched too.
	for again := true; again; {
		again = false
		for i := range names {
			for k, mentions := range now[i].DeclMentions {
				if touchedKey(touched, k) {
					continue
				}
				for _, m := range mentions {
					if touched[m] {
						touchNames(touched, k)
						again = true
						break
					}
				}
			}
		}
	}
	out := make([]bool, len(names))
	any := false
	for i := range names {
		if changed[i] {
			continue
		}
		out[i] = true
		for _, m := range now[i].Mentions {
			if touched[m] {
				out[i] = false
				break
			}
		}
		any = any || out[i]
	}
	if !any {
		return nil
	}
	return out
}

// touchedKey says whether the names a declaration key stands for are all touched already.
func touchedKey(touched map[string]bool, key string) bool {
	if recv, name, ok := strings.Cut(key, "."); ok {
		return touched[recv] && touched[name]
	}
	return touched[key]
}

// withoutBodies is a copy of the file whose function declarations have no bodies (the original is kept).
func withoutBodies(f *ast.File) *ast.File {
	c := *f
	c.Decls = make([]ast.Decl, len(f.Decls))
	for i, d := range f.Decls {
		if fd, ok := d.(*ast.FuncDecl); ok && fd.Body != nil {
			stripped := *fd
			stripped.Body = nil
			c.Decls[i] = &stripped
			continue
		}
		c.Decls[i] = d
	}
	return &c
}
