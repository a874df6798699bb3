// The Go code writer behind every Go file generated for a module: body lines, the imports they need, the
// file's package and build constraint, and the first failure met while writing.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "contract/records.h"
#include "module/facts.h"

namespace ostrel::module {

using typeTable = std::vector<goType>;

// One argument of a line format: a text, or an integer written in decimal.
struct lineArgument {
    std::string text;
    lineArgument(std::string_view s) : text(s) {}
    lineArgument(const std::string& s) : text(s) {}
    lineArgument(const char* s) : text(s) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    lineArgument(T n) : text(std::to_string(n)) {}
};

class lineWriter {
public:
    // Appends the format filled with the arguments and one newline. %s writes an argument as it is, %d an
    // integer, %q a Go double-quoted string literal of it, %% a percent sign.
    template <typename... Args>
    void line(std::string_view format, const Args&... args) {
        appendLine(format, {lineArgument(args)...});
    }
    void appendLine(std::string_view format, const std::vector<lineArgument>& args);

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class writer {
public:
    lineWriter buffer;
    std::map<std::string, std::string> imports;  // local package name to import path
    // The path of the package the file belongs to; its types are written without a qualifier.
    std::optional<std::string> local;
    std::string constraint;              // the build constraint, empty for none
    std::optional<std::string> failure;  // the first problem met while writing

    template <typename... Args>
    void line(std::string_view format, const Args&... args) {
        buffer.line(format, args...);
    }

    // The whole file text, unformatted: header, build constraint, package clause, imports, body.
    std::string source(std::string_view packageName) const;

    // Registers an import under its local name. A name already bound to another path is a clash: the first
    // clash becomes the failure, and the name is bound to the new path.
    void addImport(const std::string& name, const std::string& path);

    // The Go type expression of an entry of the type table, qualified for this file; registers the
    // imports it needs.
    std::string typeName(const typeTable& types, int type);

    // The Go type of a contract schema; registers the imports it needs.
    std::string goType(const ostrel::contract::typeSchema& schema);

    // The declarations of the contract's types, then of the catalogs with their accessors.
    void contract(const ostrel::contract::contract& types,
                  const std::map<std::string, ostrel::contract::declaredCatalog>& catalogs);

    // One variable of the SDK's event type per event (event name to payload type name), in ascending
    // order of name.
    void events(const std::map<std::string, std::string>& events);

private:
    std::string typeExpression(const typeTable& types, int type, int depth);
    std::string signature(const typeTable& types, const ostrel::module::goType& t, int depth);
};

// The names a generated package declares at its top level, each with what declares it ("the type Item",
// "the catalog items"), so that two that come out alike in Go are refused with both names before anything
// is written, instead of giving a package that does not compile.
class declaredNames {
public:
    // The package as the messages name it: "the package inventory".
    explicit declaredNames(std::string package) : package_(std::move(package)) {}

    // Fails with "<earlier> and <what> are both <goName> in Go, and <package> cannot declare both".
    void declare(const std::string& goName, const std::string& what);

    // What writer::contract and writer::events declare: each type, its enum constants, each catalog's
    // variable and type, each event's variable. The fields of each struct type are checked in the same
    // way within the type, and each must be exported, or JSON would leave it out.
    void contract(const ostrel::contract::contract& types,
                  const std::map<std::string, ostrel::contract::declaredCatalog>& catalogs = {},
                  const std::map<std::string, std::string>& events = {});

private:
    std::string package_;
    std::map<std::string, std::string> declared_;
};

// The import path of the SDK package and the name it is imported under in generated code.
std::string sdkPackagePath();
inline constexpr std::string_view sdkPackageName = "ostrel";

}  // namespace ostrel::module
