package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"go/ast"
	"go/build"
	"go/constant"
	"go/importer"
	"go/parser"
	"go/printer"
	"go/token"
	"go/types"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"runtime"
	"strings"
	"time"
)

// check type-checks the files of the last parse together with the glue, parsed as ostrel_gen.go in
// their directory, and describes the package.
func (s *session) check(glue, sdk string, fromSource bool) (*packageFacts, error) {
	if s.fset == nil {
		return nil, &stepError{"check", errors.New("no files were parsed")}
	}
	dir := s.dir
	if len(s.names) > 0 {
		dir = filepath.Dir(s.names[0])
	}
	glueFile, err := parser.ParseFile(s.fset, filepath.Join(dir, "ostrel_gen.go"), glue, parser.SkipObjectResolution)
	if err != nil {
		return nil, &stepError{"parse glue", err}
	}
	files := append(append([]*ast.File{}, s.files...), glueFile)

	start := time.Now()
	var imp types.Importer
	var reused *exportTable // a kept answer of go list
	var table *exportTable
	if fromSource {
		ctxt := build.Default
		ctxt.Dir = s.dir
		ctxt.CgoEnabled = false
		build.Default = ctxt
		imp = importer.ForCompiler(s.fset, "source", nil)
	} else {
		exports, fromCache, err := s.exportData(importPaths(files), true)
		if err != nil {
			return nil, err
		}
		if fromCache {
			reused = exports
		}
		table = exports
		imp = importer.ForCompiler(s.fset, "gc", exports.open)
	}
	s.timing("go list", start)
	reading := &readingImporter{Importer: imp, table: table}
	imp = reading

	// The record of this check, and the files whose bodies it may leave out.
	start = time.Now()
	key := ""
	if !fromSource {
		key = s.recordKey(table, sdk)
	}
	var names []string
	var records []*fileRecord
	var keep []bool
	if key != "" {
		names = append(append([]string{}, s.names...), filepath.Join(dir, "ostrel_gen.go"))
		old := s.readRecord(key)
		for i, f := range s.files {
			records = append(records, describeAgain(old, names[i], s.fset, f, s.sources[i]))
		}
		records = append(records, describeAgain(old, names[len(names)-1], s.fset, glueFile, []byte(glue)))
		keep = unaffected(old, names, records)
	}
	s.timing("compare", start)

	start = time.Now()
	var info *types.Info
	var pkg *types.Package
	checked := files
	s.leftOut = 0
	if keep != nil {
		pkg, info, checked = s.checkPart(files, keep, imp)
		if pkg == nil {
			checked = files
		}
	}
	for pkg == nil {
		info = newInfo()
		conf := types.Config{Importer: imp, GoVersion: moduleGoVersion(s.dir), Sizes: types.SizesFor("gc", runtime.GOARCH)}
		name := ""
		if len(s.files) > 0 {
			name = s.files[0].Name.Name
		}
		pkg, err = conf.Check(name, s.fset, files, info)
		if err == nil {
			break
		}
		pkg = nil
		if reading.unreadable != nil {
			return nil, &stepError{"read export data", reading.unreadable}
		}
		if reused == nil || reused.allExist() {
			return nil, &stepError{"type check", err}
		}
		// A kept answer whose export file went away meanwhile (trimmed from the build cache) must not
		// decide the analysis: the go command answers again.
		exports, _, lerr := s.exportData(importPaths(files), false)
		if lerr != nil {
			return nil, lerr
		}
		reused = nil
		reading = &readingImporter{Importer: importer.ForCompiler(s.fset, "gc", exports.open), table: exports}
		imp = reading
	}
	s.timing("type check", start)

	start = time.Now()
	facts := s.describe(pkg, info, checked, sdk)
	s.timing("describe", start)
	if key != "" {
		for i := range s.files {
			records[i].Walked = len(facts.Files[i].Walk) > 0
		}
		s.keepRecord(&declRecord{Key: key, Files: recordMap(names, records)})
	}
	return facts, nil
}

func recordMap(names []string, records []*fileRecord) map[string]*fileRecord {
	m := make(map[string]*fileRecord, len(names))
	for i, name := range names {
		m[name] = records[i]
	}
	return m
}

// checkPart type-checks the files with the bodies of those marked in keep left out; nil when the check
// reports an error that only a full check may tell.
func (s *session) checkPart(files []*ast.File, keep []bool, imp types.Importer) (*types.Package, *types.Info, []*ast.File) {
	checked := make([]*ast.File, len(files))
	partial := map[string]bool{}
	for i, f := range files {
		if keep[i] {
			checked[i] = withoutBodies(f)
			partial[s.fset.File(f.Pos()).Name()] = true
		} else {
			checked[i] = f
		}
	}
	info := newInfo()
	failed := false
	conf := types.Config{Importer: imp, GoVersion: moduleGoVersion(s.dir), Sizes: types.SizesFor("gc", runtime.GOARCH),
		Error: func(err error) {
			if te, ok := err.(types.Error); ok && te.Soft {
				if f := te.Fset.File(te.Pos); f != nil && partial[f.Name()] {
					return
				}
			}
			failed = true
		}}
	pkg, _ := conf.Check(packageName(files), s.fset, checked, info)
	if failed || pkg == nil {
		return nil, nil, nil
	}
	s.leftOut = len(partial)
	return pkg, info, checked
}

func newInfo() *types.Info {
	return &types.Info{
		Types: map[ast.Expr]types.TypeAndValue{},
		Defs:  map[*ast.Ident]types.Object{},
		Uses:  map[*ast.Ident]types.Object{},
	}
}

func packageName(files []*ast.File) string {
	if len(files) > 1 {
		return files[0].Name.Name
	}
	return ""
}

// readingImporter notes the first import whose export data file opened but could not be read: export data
// of another Go release than the one this program was built with, or a damaged file. The type checker
// reports such an import like any other, so the reason is kept beside it.
type readingImporter struct {
	types.Importer
	table      *exportTable // nil when packages are checked from source
	unreadable error
}

func (r *readingImporter) Import(path string) (*types.Package, error) {
	pkg, err := r.Importer.Import(path)
	if err != nil && r.unreadable == nil && r.table != nil && r.table.opened[path] {
		r.unreadable = fmt.Errorf("%s: %v", path, err)
	}
	return pkg, err
}

func (s *session) timing(step string, start time.Time) {
	if s.timings {
		fmt.Fprintf(os.Stderr, "gofront: %s %.1fms\n", step, float64(time.Since(start).Microseconds())/1000)
	}
}

// importPaths lists the packages the files import, each once, in the order met.
func importPaths(files []*ast.File) []string {
	seen := map[string]bool{}
	var out []string
	for _, f := range files {
		for _, imp := range f.Imports {
			path := strings.Trim(imp.Path.Value, "`\"")
			if path == "unsafe" || path == "C" || seen[path] {
				continue
			}
			seen[path] = true
			out = append(out, path)
		}
	}
	return out
}

// exportTable maps an import path to its export data file, or to why there is none.
type exportTable struct {
	files  map[string]string
	errors map[string]string
	stderr string
	opened map[string]bool // the paths whose export data file opened
}

func (e *exportTable) open(path string) (io.ReadCloser, error) {
	if f := e.files[path]; f != "" {
		r, err := os.Open(f)
		if err == nil {
			if e.opened == nil {
				e.opened = map[string]bool{}
			}
			e.opened[path] = true
		}
		return r, err
	}
	if msg := e.errors[path]; msg != "" {
		return nil, errors.New(msg)
	}
	if e.stderr != "" {
		return nil, errors.New(e.stderr)
	}
	return nil, fmt.Errorf("no export data for %q", path)
}

func (e *exportTable) allExist() bool {
	for _, f := range e.files {
		if _, err := os.Stat(f); err != nil {
			return false
		}
	}
	return true
}

// exportData asks the go command, in module mode in the module directory, for the export data of the
// imported packages. The go command compiles them into its build cache when needed, never the package
// being checked. A package that fails keeps its error for the type checker to report at the import.
// With reuse, a kept answer whose inputs are all as they were stands for the go command (listcache.go);
// the second result says it did.
func (s *session) exportData(paths []string, reuse bool) (*exportTable, bool, error) {
	table := &exportTable{files: map[string]string{}, errors: map[string]string{}}
	if len(paths) == 0 {
		return table, false, nil
	}
	key := ""
	// A listing through an overlay depends on files the key does not name: it is neither kept nor reused.
	if s.listCache != "" && s.overlay == "" {
		key = s.listKey(paths)
	}
	if key != "" && reuse {
		if kept := s.reuseListing(key); kept != nil {
			return kept, true, nil
		}
	}
	args := []string{"list", "-e", "-export", "-json=ImportPath,Export,Error"}
	if key != "" {
		// The dependencies and where they are tell which files decided the answer.
		args = []string{"list", "-e", "-export", "-deps", "-json=ImportPath,Export,Error,DepsErrors,Dir,Standard,Module"}
	}
	if s.overlay != "" {
		args = append(args, "-overlay="+s.overlay)
	}
	args = append(append(args, "--"), paths...)
	start := time.Now()
	cmd := exec.Command(s.goCommand, args...)
	cmd.Dir = s.dir
	var stdout, stderr bytes.Buffer
	cmd.Stdout, cmd.Stderr = &stdout, &stderr
	s.listRuns++
	runErr := cmd.Run()
	table.stderr = strings.TrimSpace(stderr.String())
	dec := json.NewDecoder(bufio.NewReader(&stdout))
	var listed []listedPackage
	for {
		var p listedPackage
		if err := dec.Decode(&p); err == io.EOF {
			break
		} else if err != nil {
			return nil, false, &stepError{"go list", fmt.Errorf("%v\n%s", err, table.stderr)}
		}
		listed = append(listed, p)
		table.files[p.ImportPath] = p.Export
		if p.Error != nil {
			table.errors[p.ImportPath] = p.Error.Err
		}
	}
	if runErr != nil && len(listed) == 0 {
		msg := table.stderr
		if msg == "" {
			msg = runErr.Error()
		}
		return nil, false, &stepError{"go list", errors.New(msg)}
	}
	if key != "" && runErr == nil {
		s.keepListing(key, listed, start)
	}
	return table, false, nil
}

// moduleGoVersion is the language version of the module's go.mod ("go1.27.0"), or empty.
func moduleGoVersion(dir string) string {
	data, err := os.ReadFile(filepath.Join(dir, "go.mod"))
	if err != nil {
		return ""
	}
	for _, line := range strings.Split(string(data), "\n") {
		fields := strings.Fields(line)
		if len(fields) == 2 && fields[0] == "go" {
			return "go" + fields[1]
		}
	}
	return ""
}

func (s *session) describe(pkg *types.Package, info *types.Info, files []*ast.File, sdk string) *packageFacts {
	tt := newTypeTable()
	facts := &packageFacts{Path: pkg.Path(), Name: pkg.Name(), Scope: []scopeEntry{}, Imports: []importSpec{}, Files: []fileFacts{}}
	facts.ErrorType = tt.id(types.Universe.Lookup("error").Type())
	for _, name := range pkg.Scope().Names() {
		facts.Scope = append(facts.Scope, scopeEntry{Name: name, Object: tt.object(pkg.Scope().Lookup(name))})
	}
	names := map[string]string{}
	for _, p := range pkg.Imports() {
		names[p.Path()] = p.Name()
	}
	seen := map[string]bool{}
	for _, f := range files {
		for _, spec := range s.importSpecs(f) {
			if seen[spec.Path] {
				continue
			}
			seen[spec.Path] = true
			spec.Name = names[spec.Path]
			if spec.Path == "unsafe" {
				spec.Name = "unsafe"
			}
			facts.Imports = append(facts.Imports, spec)
		}
	}
	for i := range s.files {
		facts.Files = append(facts.Files, s.fileFacts(s.names[i], files[i], info, tt, sdk))
	}
	facts.Types = tt.types
	return facts
}

func (s *session) fileFacts(name string, f *ast.File, info *types.Info, tt *typeTable, sdk string) fileFacts {
	ff := fileFacts{Name: name, Methods: []methodDecl{}, Vars: []varInit{}, Walk: []walkEvent{}}
	for _, decl := range f.Decls {
		switch d := decl.(type) {
		case *ast.FuncDecl:
			if d.Recv == nil || len(d.Recv.List) == 0 {
				continue
			}
			m := methodDecl{Name: d.Name.Name, Pos: s.pos(d.Pos()), Recv: -1, Doc: s.group(d.Doc), Signature: -1}
			if fn, ok := info.Defs[d.Name].(*types.Func); ok {
				sig := fn.Type().(*types.Signature)
				m.Signature = tt.id(sig)
				if sig.Recv() != nil {
					r := types.Unalias(sig.Recv().Type())
					if p, ok := r.(*types.Pointer); ok {
						r = types.Unalias(p.Elem())
					}
					if _, ok := r.(*types.Named); ok {
						m.Recv = tt.id(r)
					}
				}
			}
			ff.Methods = append(ff.Methods, m)
		case *ast.GenDecl:
			if d.Tok != token.VAR {
				continue
			}
			for _, spec := range d.Specs {
				vs, ok := spec.(*ast.ValueSpec)
				if !ok {
					continue
				}
				for _, value := range vs.Values {
					ff.Vars = append(ff.Vars, s.varInit(value, info, tt))
				}
			}
		}
	}
	isSDK := func(obj types.Object) bool {
		return obj != nil && obj.Pkg() != nil && obj.Pkg().Path() == sdk && s.walked(obj, sdk)
	}
	discard := func(call *ast.CallExpr) {
		if id := calledName(call.Fun); id != nil {
			if obj := info.Uses[id]; isSDK(obj) {
				ff.Walk = append(ff.Walk, walkEvent{Kind: "discard", Pos: s.pos(call.Fun.Pos()), Object: tt.object(obj)})
			}
		}
	}
	ast.Inspect(f, func(n ast.Node) bool {
		switch n := n.(type) {
		case *ast.ExprStmt:
			if call, ok := ast.Unparen(n.X).(*ast.CallExpr); ok {
				discard(call)
			}
		case *ast.GoStmt:
			discard(n.Call)
		case *ast.DeferStmt:
			discard(n.Call)
		case *ast.Ident:
			if obj := info.Uses[n]; isSDK(obj) {
				ff.Walk = append(ff.Walk, walkEvent{Kind: "use", Pos: s.pos(n.Pos()), Object: tt.object(obj)})
			}
		}
		return true
	})
	return ff
}

// calledName is the name a call calls: parentheses and an instantiation removed, a plain identifier or the
// selected name of a selector.
func calledName(fun ast.Expr) *ast.Ident {
	fun = ast.Unparen(fun)
	switch x := fun.(type) {
	case *ast.IndexExpr:
		fun = ast.Unparen(x.X)
	case *ast.IndexListExpr:
		fun = ast.Unparen(x.X)
	}
	switch x := fun.(type) {
	case *ast.Ident:
		return x
	case *ast.SelectorExpr:
		return x.Sel
	}
	return nil
}

func (s *session) varInit(value ast.Expr, info *types.Info, tt *typeTable) varInit {
	x := ast.Unparen(value)
	v := varInit{Pos: s.pos(x.Pos()), Args: []argument{}}
	var text bytes.Buffer
	if err := printer.Fprint(&text, s.fset, x); err == nil {
		v.Text = text.String()
	}
	call, ok := x.(*ast.CallExpr)
	if !ok {
		return v
	}
	v.IsCall = true
	if id := calledName(call.Fun); id != nil {
		if obj := info.Uses[id]; obj != nil {
			o := tt.object(obj)
			v.Callee = &o
		}
	}
	for _, arg := range call.Args {
		a := argument{}
		if tv, ok := info.Types[arg]; ok && tv.Value != nil && tv.Value.Kind() == constant.String {
			a.IsString, a.Value = true, constant.StringVal(tv.Value)
		}
		v.Args = append(v.Args, a)
	}
	return v
}

// walked says whether the walk reports uses of the SDK's object: every one unless the caller named some.
func (s *session) walked(obj types.Object, sdk string) bool {
	if s.walk == nil {
		return true
	}
	name := sdkObjectName(obj, sdk)
	for _, w := range s.walk {
		if w == name {
			return true
		}
	}
	return false
}

// sdkObjectName is "Name" for a package-level function of the SDK and "Type.Name" for a method of one of its
// types; empty for anything else.
func sdkObjectName(obj types.Object, sdk string) string {
	fn, ok := obj.(*types.Func)
	if !ok || fn.Pkg() == nil || fn.Pkg().Path() != sdk {
		return ""
	}
	sig, _ := fn.Type().(*types.Signature)
	if sig == nil || sig.Recv() == nil {
		return fn.Name()
	}
	r := sig.Recv().Type()
	if p, ok := r.(*types.Pointer); ok {
		r = p.Elem()
	}
	n, ok := types.Unalias(r).(*types.Named)
	if !ok {
		return ""
	}
	o := n.Origin().Obj()
	if o.Pkg() == nil || o.Pkg().Path() != sdk {
		return ""
	}
	return o.Name() + "." + fn.Name()
}
