package main

import (
	"go/types"
)

// typeTable gives every type met an id. Identical types written alike share one: an alias keeps its own
// entry (its actual type is another), so []Gold and []ostrel.Counter are two entries when Gold aliases
// ostrel.Counter, each with its own text.
type typeTable struct {
	types   []goType
	buckets map[string][]tableEntry
}

type tableEntry struct {
	t  types.Type
	id int
}

func newTypeTable() *typeTable {
	return &typeTable{types: []goType{}, buckets: map[string][]tableEntry{}}
}

func byPath(p *types.Package) string { return p.Path() }
func byName(p *types.Package) string { return p.Name() }

// id gives the type's id, adding it and every type it is made of to the table first. nil is -1.
func (tt *typeTable) id(t types.Type) int {
	if t == nil {
		return -1
	}
	key := types.TypeString(t, byPath)
	for _, e := range tt.buckets[key] {
		if e.t == t || (sameAliases(e.t, t) && types.Identical(e.t, t)) {
			return e.id
		}
	}
	id := len(tt.types)
	tt.types = append(tt.types, goType{})
	tt.buckets[key] = append(tt.buckets[key], tableEntry{t, id})
	g := tt.describe(t, id) // it may grow the table
	tt.types[id] = g
	return id
}

// sameAliases tells whether two types with the same text use the same alias declarations at the top: the
// text already names every alias, so only aliases of the same name from different scopes remain apart.
func sameAliases(a, b types.Type) bool {
	x, ok1 := a.(*types.Alias)
	y, ok2 := b.(*types.Alias)
	if ok1 != ok2 {
		return false
	}
	return !ok1 || x.Obj() == y.Obj() || x.Origin().Obj() == y.Origin().Obj()
}

func (tt *typeTable) ids(list []types.Type) []int {
	if len(list) == 0 {
		return nil
	}
	out := make([]int, len(list))
	for i, t := range list {
		out[i] = tt.id(t)
	}
	return out
}

func typeListSlice(l *types.TypeList) []types.Type {
	if l == nil {
		return nil
	}
	out := make([]types.Type, l.Len())
	for i := range out {
		out[i] = l.At(i)
	}
	return out
}

func (tt *typeTable) describe(t types.Type, self int) goType {
	g := goType{Origin: -1, Underlying: -1, Aliased: -1, Actual: -1, Elem: -1, Key: -1, Text: types.TypeString(t, byName)}
	switch t := t.(type) {
	case *types.Basic:
		g.Of = "basic"
		g.Name = types.TypeString(t, nil)
		info := t.Info()
		switch {
		case info&types.IsBoolean != 0:
			g.BasicClass = "bool"
		case info&types.IsString != 0:
			g.BasicClass = "string"
		case info&types.IsInteger != 0:
			g.BasicClass = "integer"
		case info&types.IsFloat != 0:
			g.BasicClass = "float"
		case info&types.IsComplex != 0:
			g.BasicClass = "complex"
		default:
			g.BasicClass = "other"
		}
	case *types.Named:
		g.Of = "named"
		obj := t.Obj()
		g.Name = obj.Name()
		if obj.Pkg() != nil {
			g.PkgPath, g.PkgName = obj.Pkg().Path(), obj.Pkg().Name()
		}
		if t.Origin() == t {
			g.Origin = self
		} else {
			g.Origin = tt.id(t.Origin())
		}
		g.TypeArgs = tt.ids(typeListSlice(t.TypeArgs()))
		g.Underlying = tt.id(t.Underlying())
	case *types.Alias:
		g.Of = "alias"
		obj := t.Obj()
		g.Name = obj.Name()
		if obj.Pkg() != nil {
			g.PkgPath, g.PkgName = obj.Pkg().Path(), obj.Pkg().Name()
		}
		if t.Origin() == t {
			g.Origin = self
		} else {
			g.Origin = tt.id(t.Origin())
		}
		g.TypeArgs = tt.ids(typeListSlice(t.TypeArgs()))
		g.Aliased = tt.id(t.Rhs())
		g.Actual = tt.id(types.Unalias(t))
		g.Underlying = tt.id(t.Underlying())
	case *types.Pointer:
		g.Of = "pointer"
		g.Elem = tt.id(t.Elem())
	case *types.Slice:
		g.Of = "slice"
		g.Elem = tt.id(t.Elem())
	case *types.Array:
		g.Of = "array"
		g.Elem = tt.id(t.Elem())
		g.Length = t.Len()
	case *types.Map:
		g.Of = "map"
		g.Key = tt.id(t.Key())
		g.Elem = tt.id(t.Elem())
	case *types.Chan:
		g.Of = "chan"
		g.Elem = tt.id(t.Elem())
		switch t.Dir() {
		case types.SendOnly:
			g.Dir = "send"
		case types.RecvOnly:
			g.Dir = "recv"
		default:
			g.Dir = "both"
		}
	case *types.Struct:
		g.Of = "structure"
		for i := 0; i < t.NumFields(); i++ {
			f := t.Field(i)
			g.Fields = append(g.Fields, field{Name: f.Name(), Type: tt.id(f.Type()), Embedded: f.Embedded(), Tag: t.Tag(i)})
		}
	case *types.Signature:
		g.Of = "signature"
		g.Params, g.ParamNames = tt.tuple(t.Params())
		g.Results, _ = tt.tuple(t.Results())
		g.Variadic = t.Variadic()
	case *types.Tuple:
		g.Of = "tuple"
		g.Params, g.ParamNames = tt.tuple(t)
	case *types.Interface:
		g.Of = "interface"
		for i := 0; i < t.NumExplicitMethods(); i++ {
			m := t.ExplicitMethod(i)
			g.Methods = append(g.Methods, method{Name: m.Name(), Type: tt.id(m.Type())})
		}
		for i := 0; i < t.NumEmbeddeds(); i++ {
			g.Embeddeds = append(g.Embeddeds, tt.id(t.EmbeddedType(i)))
		}
	case *types.TypeParam:
		g.Of = "typeParam"
		g.Name = t.Obj().Name()
		g.Underlying = tt.id(t.Constraint())
	case *types.Union:
		g.Of = "union"
		for i := 0; i < t.Len(); i++ {
			term := t.Term(i)
			g.Embeddeds = append(g.Embeddeds, tt.id(term.Type()))
			g.Tilde = append(g.Tilde, term.Tilde())
		}
	default:
		g.Of = "basic"
		g.Name = "invalid type"
		g.BasicClass = "other"
	}
	return g
}

func (tt *typeTable) tuple(t *types.Tuple) (ids []int, names []string) {
	if t == nil || t.Len() == 0 {
		return nil, nil
	}
	for i := 0; i < t.Len(); i++ {
		v := t.At(i)
		ids = append(ids, tt.id(v.Type()))
		names = append(names, v.Name())
	}
	return ids, names
}

// object describes what a name refers to.
func (tt *typeTable) object(obj types.Object) goObject {
	o := goObject{Name: obj.Name(), Type: -1, Recv: -1}
	if obj.Pkg() != nil {
		o.PkgPath = obj.Pkg().Path()
	}
	switch obj := obj.(type) {
	case *types.Func:
		o.Kind = "func"
		if sig, ok := obj.Type().(*types.Signature); ok && sig.Recv() != nil {
			r := sig.Recv().Type()
			if p, ok := r.(*types.Pointer); ok {
				r = p.Elem()
			}
			o.Recv = tt.id(r)
		}
	case *types.Var:
		o.Kind = "var"
	case *types.Const:
		o.Kind = "const"
	case *types.TypeName:
		o.Kind = "type"
		o.Alias = obj.IsAlias()
	case *types.PkgName:
		o.Kind = "package"
	case *types.Builtin:
		o.Kind = "builtin"
	case *types.Nil:
		o.Kind = "nil"
	case *types.Label:
		o.Kind = "label"
	}
	if o.Kind != "package" && o.Kind != "label" && o.Kind != "builtin" {
		o.Type = tt.id(obj.Type())
	}
	return o
}
