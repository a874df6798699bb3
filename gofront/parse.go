package main

import (
	"go/ast"
	"go/build"
	"go/parser"
	"go/token"
	"os"
	"path/filepath"
	"strconv"
	"strings"
)

// session holds what one command asked: the files of the last parse, checked by the next check.
type session struct {
	dir       string // the module directory: where go list runs
	goCommand string
	overlay   string // the -overlay file of the current check, if any
	timings   bool
	// Where answers of go list are kept (empty: never), and the caller's text of what decides them.
	listCache   string
	listKeyText string
	listRuns    int // go list commands run
	fset        *token.FileSet
	files       []*ast.File
	names       []string
	sources     [][]byte // the files' contents, as parsed
	// What the caller asked to be told: comments starting with commentPrefix (all when empty), uses of
	// the SDK's objects named in walk (all when nil).
	commentPrefix string
	walk          []string
	leftOut       int // files whose function bodies the last check left out
}

func (s *session) pos(p token.Pos) position {
	if !p.IsValid() {
		return position{}
	}
	at := s.fset.Position(p)
	return position{File: at.Filename, Line: at.Line, Column: at.Column, Offset: at.Offset}
}

// production is the build the module is made for: only the files it includes are the package.
func production() build.Context {
	ctx := build.Default
	ctx.GOOS, ctx.GOARCH, ctx.CgoEnabled = "wasip1", "wasm", false
	ctx.BuildTags = nil
	return ctx
}

// parse parses, in the given order and with their comments, the files that the module's build includes
// (its file name and build constraints matched for wasip1/wasm, and no cgo: a file that imports "C" is
// ignored); the others are left out of the answer. Identifiers are left unresolved: the type checker resolves them.
func (s *session) parse(names []string) ([]fileSyntax, error) {
	// A failed parse leaves nothing for a check: it must not check the files of an earlier parse.
	s.fset, s.files, s.names, s.sources = nil, nil, nil, nil
	fset := token.NewFileSet()
	files := make([]*ast.File, 0, len(names))
	kept := make([]string, 0, len(names))
	sources := make([][]byte, 0, len(names))
	ctx := production()
	for _, name := range names {
		// A file whose header cannot be read is kept: the parser then says what is wrong with it.
		if match, err := ctx.MatchFile(filepath.Dir(name), filepath.Base(name)); err == nil && !match {
			continue
		}
		src, err := os.ReadFile(name)
		if err != nil {
			// The parser's own message for a file it cannot read.
			if _, perr := parser.ParseFile(fset, name, nil, parser.ParseComments|parser.SkipObjectResolution); perr != nil {
				return nil, perr
			}
			return nil, err
		}
		f, err := parser.ParseFile(fset, name, src, parser.ParseComments|parser.SkipObjectResolution)
		if err != nil {
			return nil, err
		}
		// MatchFile leaves cgo to the package import: without cgo, go/build ignores a file that imports "C".
		if importsC(f) {
			continue
		}
		kept = append(kept, name)
		files = append(files, f)
		sources = append(sources, src)
	}
	s.fset, s.files, s.names, s.sources = fset, files, kept, sources
	out := make([]fileSyntax, 0, len(files))
	for i, f := range files {
		out = append(out, s.syntax(kept[i], f))
	}
	return out, nil
}

func importsC(f *ast.File) bool {
	for _, imp := range f.Imports {
		if path, err := strconv.Unquote(imp.Path.Value); err == nil && path == "C" {
			return true
		}
	}
	return false
}

func (s *session) syntax(name string, f *ast.File) fileSyntax {
	fs := fileSyntax{
		Name:        name,
		PackageName: f.Name.Name,
		Imports:     s.importSpecs(f),
		Comments:    make([][]comment, 0, len(f.Comments)),
		Structs:     []structDecl{},
	}
	for _, g := range f.Comments {
		if group := s.group(g); len(group) > 0 {
			fs.Comments = append(fs.Comments, group)
		}
	}
	topLevel := map[ast.Spec]bool{}
	for _, d := range f.Decls {
		if g, ok := d.(*ast.GenDecl); ok {
			for _, spec := range g.Specs {
				topLevel[spec] = true
			}
		}
	}
	// Depth first in source order; a type declaration is not entered.
	ast.Inspect(f, func(n ast.Node) bool {
		spec, ok := n.(*ast.TypeSpec)
		if !ok {
			return true
		}
		if st, ok := spec.Type.(*ast.StructType); ok {
			d := structDecl{TypeName: spec.Name.Name, Pos: s.pos(spec.Pos()), Local: !topLevel[spec],
				Generic: spec.TypeParams != nil && spec.TypeParams.NumFields() > 0, Embedded: []selector{}}
			for _, fld := range st.Fields.List {
				if len(fld.Names) > 0 {
					continue
				}
				if sel, ok := fld.Type.(*ast.SelectorExpr); ok {
					if x, ok := sel.X.(*ast.Ident); ok {
						d.Embedded = append(d.Embedded, selector{X: x.Name, Sel: sel.Sel.Name})
					}
				}
			}
			fs.Structs = append(fs.Structs, d)
		}
		return false
	})
	return fs
}

func (s *session) importSpecs(f *ast.File) []importSpec {
	out := make([]importSpec, 0, len(f.Imports))
	for _, imp := range f.Imports {
		path, err := strconv.Unquote(imp.Path.Value)
		if err != nil {
			path = imp.Path.Value
		}
		spec := importSpec{Path: path, Pos: s.pos(imp.Pos())}
		if imp.Name != nil {
			spec.Name = imp.Name.Name
		}
		out = append(out, spec)
	}
	return out
}

func (s *session) group(g *ast.CommentGroup) []comment {
	if g == nil {
		return []comment{}
	}
	out := make([]comment, 0, len(g.List))
	for _, c := range g.List {
		if strings.HasPrefix(c.Text, s.commentPrefix) {
			out = append(out, comment{Pos: s.pos(c.Pos()), Text: c.Text})
		}
	}
	return out
}
