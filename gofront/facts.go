package main

// The answers' records. Member names are the field names of the records that read them (module/facts.h
// on the tool's side); ids index packageFacts.Types, and -1 stands for none.

type position struct {
	File   string `json:"file"`
	Line   int    `json:"line"`
	Column int    `json:"column"`
	Offset int    `json:"offset"`
}

type field struct {
	Name     string `json:"name"`
	Type     int    `json:"type"`
	Embedded bool   `json:"embedded,omitempty"`
	Tag      string `json:"tag,omitempty"`
}

type method struct {
	Name string `json:"name"`
	Type int    `json:"type"`
}

type goType struct {
	Of         string   `json:"of"`
	Name       string   `json:"name,omitempty"`
	BasicClass string   `json:"basicClass,omitempty"`
	PkgPath    string   `json:"pkgPath,omitempty"`
	PkgName    string   `json:"pkgName,omitempty"`
	TypeArgs   []int    `json:"typeArgs,omitempty"`
	Origin     int      `json:"origin"`
	Underlying int      `json:"underlying"`
	Aliased    int      `json:"aliased"`
	Actual     int      `json:"actual"`
	Elem       int      `json:"elem"`
	Key        int      `json:"key"`
	Length     int64    `json:"length,omitempty"`
	Dir        string   `json:"dir,omitempty"`
	Fields     []field  `json:"fields,omitempty"`
	Params     []int    `json:"params,omitempty"`
	ParamNames []string `json:"paramNames,omitempty"`
	Results    []int    `json:"results,omitempty"`
	Variadic   bool     `json:"variadic,omitempty"`
	Methods    []method `json:"methods,omitempty"`
	Embeddeds  []int    `json:"embeddeds,omitempty"`
	Text       string   `json:"text"`
	Tilde      []bool   `json:"tilde,omitempty"`
}

type goObject struct {
	Kind    string `json:"kind"`
	PkgPath string `json:"pkgPath,omitempty"`
	Name    string `json:"name"`
	Type    int    `json:"type"`
	Alias   bool   `json:"alias,omitempty"`
	Recv    int    `json:"recv"`
}

type comment struct {
	Pos  position `json:"pos"`
	Text string   `json:"text"`
}

type importSpec struct {
	Name string   `json:"name"`
	Path string   `json:"path"`
	Pos  position `json:"pos"`
}

type selector struct {
	X   string `json:"x"`
	Sel string `json:"sel"`
}

type structDecl struct {
	TypeName string     `json:"typeName"`
	Pos      position   `json:"pos"`
	Local    bool       `json:"local,omitempty"`
	Generic  bool       `json:"generic,omitempty"`
	Embedded []selector `json:"embedded"`
}

type fileSyntax struct {
	Name        string       `json:"name"`
	PackageName string       `json:"packageName"`
	Imports     []importSpec `json:"imports"`
	Comments    [][]comment  `json:"comments"`
	Structs     []structDecl `json:"structs"`
}

type methodDecl struct {
	Name      string    `json:"name"`
	Pos       position  `json:"pos"`
	Recv      int       `json:"recv"`
	Doc       []comment `json:"doc"`
	Signature int       `json:"signature"`
}

type argument struct {
	IsString bool   `json:"isString"`
	Value    string `json:"value"`
}

type varInit struct {
	IsCall bool       `json:"isCall"`
	Pos    position   `json:"pos"`
	Text   string     `json:"text"`
	Callee *goObject  `json:"callee,omitempty"`
	Args   []argument `json:"args"`
}

type walkEvent struct {
	Kind   string   `json:"kind"`
	Pos    position `json:"pos"`
	Object goObject `json:"object"`
}

type fileFacts struct {
	Name    string       `json:"name"`
	Methods []methodDecl `json:"methods"`
	Vars    []varInit    `json:"vars"`
	Walk    []walkEvent  `json:"walk"`
}

type scopeEntry struct {
	Name   string   `json:"name"`
	Object goObject `json:"object"`
}

type packageFacts struct {
	Path      string       `json:"path"`
	Name      string       `json:"name"`
	Types     []goType     `json:"types"`
	Scope     []scopeEntry `json:"scope"`
	Imports   []importSpec `json:"imports"`
	Files     []fileFacts  `json:"files"`
	ErrorType int          `json:"errorType"`
}
