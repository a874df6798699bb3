package main

import (
	"go/ast"
	"go/parser"
	"go/token"
	"strconv"
)

// session holds what one command asked: the files of the last parse, checked by the next check.
type session struct {
	dir       string // the module directory: where go list runs
	goCommand string
	timings   bool
	// Where answers of go list are kept (empty: never), and the caller's text of what decides them.
	listCache   string
	listKeyText string
	listRuns    int // go list commands run
	fset        *token.FileSet
	files       []*ast.File
	names       []string
}

func (s *session) pos(p token.Pos) position {
	if !p.IsValid() {
		return position{}
	}
	at := s.fset.Position(p)
	return position{File: at.Filename, Line: at.Line, Column: at.Column, Offset: at.Offset}
}

// parse parses the files in the given order with their comments. Identifiers are left unresolved: the
// type checker resolves them.
func (s *session) parse(names []string) ([]fileSyntax, error) {
	// A failed parse leaves nothing for a check: it must not check the files of an earlier parse.
	s.fset, s.files, s.names = nil, nil, nil
	fset := token.NewFileSet()
	files := make([]*ast.File, 0, len(names))
	for _, name := range names {
		f, err := parser.ParseFile(fset, name, nil, parser.ParseComments|parser.SkipObjectResolution)
		if err != nil {
			return nil, err
		}
		files = append(files, f)
	}
	s.fset, s.files, s.names = fset, files, names
	out := make([]fileSyntax, 0, len(files))
	for i, f := range files {
		out = append(out, s.syntax(names[i], f))
	}
	return out, nil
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
		fs.Comments = append(fs.Comments, s.group(g))
	}
	// Depth first in source order; a type declaration is not entered.
	ast.Inspect(f, func(n ast.Node) bool {
		spec, ok := n.(*ast.TypeSpec)
		if !ok {
			return true
		}
		if st, ok := spec.Type.(*ast.StructType); ok {
			d := structDecl{TypeName: spec.Name.Name, Pos: s.pos(spec.Pos()), Embedded: []selector{}}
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
		out = append(out, comment{Pos: s.pos(c.Pos()), Text: c.Text})
	}
	return out
}
