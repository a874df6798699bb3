// The one walk over a module's schemas that every renderer uses: what a schema is once its aliases are
// resolved (or, for TypeScript, kept as names), what a named type declares, and the merged fields of a
// record. Renderers only decide how each shape is printed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "clients/model.h"
#include "contract/records.h"

namespace ostrel::clients {

// Aliases of value shapes replaced by what they alias, nullable when the alias or the use is; references to
// records, composed records, enums and unknown names stay as they are. The stored types never change.
typeSchema resolve(const contract::contract& types, const typeSchema& s);

enum class shapeKind {
    sdk,          // one of the four SDK references; name is the SDK type (Amount, Window, RegenRule, RegenState)
    enumeration,  // a reference to an enum type; name is the type
    record,       // a reference to a record, a composed record or an unknown name; name is the reference's name
    alias,        // a reference to an alias, only where aliases are kept; name is the type
    dateTime,
    string,
    boolean,
    integer,
    number,
    array,
    json,
    map,
};

struct shape {
    shapeKind kind = shapeKind::json;
    bool nullable = false;
    std::string name;
    typeSchema schema;  // the schema the shape was read from (resolved unless aliases are kept)

    // The items of an array or the values of a map.
    const typeSchema& element() const;
    bool reference() const {
        return kind == shapeKind::sdk || kind == shapeKind::enumeration || kind == shapeKind::record ||
               kind == shapeKind::alias;
    }
};

// The shape of a schema after resolve.
shape shapeOf(const contract::contract& types, const typeSchema& s);
// The shape of a schema as written: references to any named type keep their name.
shape namedShapeOf(const contract::contract& types, const typeSchema& s);

enum class declarationKind { record, enumeration, alias };
declarationKind declarationOf(const typeSchema& s);

struct recordField {
    std::string name;
    const typeSchema* schema;
    bool required;
};
// The merged properties of a record in ascending byte order of name, each marked required when one of the
// merged required lists names it.
std::vector<recordField> recordFields(const contract::contract& types, const typeSchema& s);

// Calls visit for every shape a module's declarations and signatures print: the fields of its records and
// the arguments and results of its functions, with the elements of arrays and maps, aliases resolved.
void walkPrinted(const clientModule& m, const std::function<void(const shape&)>& visit);

}  // namespace ostrel::clients
