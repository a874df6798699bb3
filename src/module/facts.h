// What the Go front end (gofront/) tells us about a module's package: plain facts of the Go parser and
// type checker, with none of our rules. The analysis (module/analysis) and the code writer
// (module/codegen) read these records; module/frontend.cpp fills them from the front end's JSON answers,
// whose members carry the same names as the fields below.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ostrel::module {

// A source position as Go's token.FileSet reports it (line directives honoured). offset is the byte
// offset in the file and, with file, identifies a comment or a node.
struct position {
    std::string file;  // as the front end was given it (an absolute path)
    int line = 0;
    int column = 0;
    int offset = 0;
};

// One entry of the type table. Identical Go types (types.Identical) written alike share one id, the index
// in packageFacts::types; -1 stands for no type. An alias keeps an entry of its own (its `actual` is the
// type it stands for), so []Gold and []ostrel.Counter are two entries when Gold aliases ostrel.Counter.
struct goType {
    // In the answers ("of") each kind is written as its name here; union_ as "union".
    enum class kind { basic, named, alias, pointer, slice, array, map, chan, structure, signature, interface, typeParam, tuple, union_ };
    kind of = kind::basic;

    // basic: the type's name ("int64", "string", "untyped string", "unsafe.Pointer", "invalid type") and
    // its class: "bool", "string", "integer", "float", "complex" or "other" (unsafe.Pointer, untyped nil,
    // invalid). uintptr is "integer"; its name tells it apart.
    std::string name;
    std::string basicClass;

    // named and alias: the declaring package (empty for predeclared types such as error and comparable),
    // the name, the type arguments of an instance.
    std::string pkgPath;
    std::string pkgName;
    std::vector<int> typeArgs;
    int origin = -1;      // named and alias: the generic type of an instance, else its own id
    int underlying = -1;  // named, alias and typeParam: the underlying type (typeParam: its constraint)
    int aliased = -1;     // alias: the right-hand side; actual: with every alias removed (types.Unalias)
    int actual = -1;

    // pointer, slice, array, map (value), chan: the element type; map: the key type too.
    int elem = -1;
    int key = -1;
    long long length = 0;  // array
    std::string dir;       // chan: "both", "send" or "recv"

    // structure: the fields in order.
    struct field {
        std::string name;
        int type = -1;
        bool embedded = false;
        std::string tag;  // the raw tag text, without the quotes
    };
    std::vector<field> fields;

    // signature (also the type of a method, without its receiver) and tuple (in params).
    std::vector<int> params;
    std::vector<std::string> paramNames;
    std::vector<int> results;
    bool variadic = false;

    // interface: explicit methods (name, signature id) and embedded types, as declared; union_ (a
    // constraint such as ~string | int): its terms in embeddeds, with tilde below.
    struct method {
        std::string name;
        int type = -1;
    };
    std::vector<method> methods;
    std::vector<int> embeddeds;

    // The type written the way Go's types.TypeString writes it with every package qualified by its name
    // (shop.Reward, ostrel.Value[shop.Item], []*time.Time): "the type written with its package name".
    std::string text;

    // union_: whether each term of embeddeds is written with a tilde.
    std::vector<bool> tilde;
};

// An object a name refers to (types.Object).
struct goObject {
    std::string kind;  // "func", "var", "const", "type", "package", "builtin", "nil", "label"
    std::string pkgPath;  // empty for predeclared objects
    std::string name;
    int type = -1;
    bool alias = false;  // a type name declared as an alias
    int recv = -1;       // a method: the receiver's named type with the pointer removed; else -1
};

// A comment as the parser keeps it: its text with the // or /* */ markers.
struct comment {
    position pos;
    std::string text;
};
using commentGroup = std::vector<comment>;

struct importSpec {
    std::string name;  // the explicit name, empty when none was written
    std::string path;
    position pos;
};

// A struct type declared anywhere in the file (top level, or inside a function body), in the order a
// depth-first walk of the file meets them; the walk does not enter type declarations. embedded lists the
// embedded fields whose type is written as X.Sel with X an identifier (x and sel); others are left out.
struct structDecl {
    std::string typeName;
    position pos;
    bool local = false;    // declared inside a function body
    bool generic = false;  // declared with type parameters
    struct selector {
        std::string x;
        std::string sel;
    };
    std::vector<selector> embedded;
};

// Syntax facts of one file, known before type checking.
struct fileSyntax {
    std::string name;         // absolute path
    std::string packageName;
    std::vector<importSpec> imports;
    std::vector<commentGroup> comments;  // every comment group of the file, in order
    std::vector<structDecl> structs;
};

// A top-level function declaration with a receiver.
struct methodDecl {
    std::string name;
    position pos;  // of the declaration (its func keyword)
    int recv = -1; // the receiver's named type, with one pointer and every alias removed; -1 when unresolved
    commentGroup doc;  // the doc comment: the block that ends on the line above the declaration
    int signature = -1;  // its signature without the receiver
};

// A constant string value of an argument as the type checker records it.
struct argument {
    bool isString = false;  // the type information holds a constant value of string kind
    std::string value;
};

// One initial value of a top-level var declaration, in order (file, declaration, spec, value).
struct varInit {
    bool isCall = false;     // after removing parentheses
    position pos;            // of the call (or of the value when it is no call)
    std::string text;        // the call as Go's printer writes the expression
    std::optional<goObject> callee;  // the object of the called name (parentheses and instantiation removed)
    std::vector<argument> args;
};

// The ordered walk of one file (depth first, in source order) for the call checks:
// "use": an identifier whose object is declared in the SDK package;
// "discard": a statement that discards a call's results (expression statement, go, defer), reported
// when the called name's object is declared in the SDK package; pos is the function expression's.
struct walkEvent {
    std::string kind;
    position pos;
    goObject object;
};

struct fileFacts {
    std::string name;  // absolute path
    std::vector<methodDecl> methods;  // in source order
    std::vector<varInit> vars;
    std::vector<walkEvent> walk;
};

// A name of the package scope, in ascending order of name.
struct scopeEntry {
    std::string name;
    goObject object;
};

struct packageFacts {
    std::string path;  // the package's path as checked (its name)
    std::string name;
    std::vector<goType> types;
    std::vector<scopeEntry> scope;
    // The packages it imports directly (the glue's too), each once, in source order: the package's own
    // name, its path and the position of the first import of it.
    std::vector<importSpec> imports;
    std::vector<fileFacts> files;     // the author's files, in the order given; the glue is left out
    int errorType = -1;               // the predeclared error type's id
};

}  // namespace ostrel::module
