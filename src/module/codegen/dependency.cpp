// The package of a required module, requires/<module>/, made from the copy of its built manifest that
// `ostrel module require` left in requires/<module>.json: its contract types, its error values, a wrapper
// per exported function, and for native tests a stub installer per exported function.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/failure.h"
#include "base/files.h"
#include "contract/schema.h"
#include "module/codegen/generated.h"
#include "module/frontend.h"
#include "module/module_files.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module {

std::string formatSource(frontEnd& front, const writer& w, std::string_view packageName) {
    std::string text = w.source(packageName);
    try {
        return front.format(text);
    } catch (const error& e) {
        throw error(e.message() + "\n" + text);
    }
}

ostrel::contract::manifest dependencyPackage(frontEnd& front, const std::string& directory, const std::string& name,
                                            moduleFiles& files) {
    using ostrel::contract::fieldName;
    // The name makes a file name and, once it is known to be an identifier, a directory below requires/.
    // A name with a path separator would reach outside before the copy is even read.
    if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        throw errorf("{}: a required module is named by a Go identifier", quote(name));

    const fs::path required = os::pathFromUtf8(directory) / "requires";
    const std::string copy = name + ".json";
    std::string text;
    try {
        auto read = readBoundedIfExists(required / os::pathFromUtf8(copy), moduleInputLimit);
        // A missing copy fails as reading it does.
        text = read ? std::move(*read) : readFile(required / os::pathFromUtf8(copy));
    } catch (const error& e) {
        throw errorf(
            "read requires/{}: {}; copy the contract with ostrel module require {}@<range> or ostrel module require "
            "<directory of {}>",
            copy, e.message(), name, name);
    }
    ostrel::contract::manifest built;
    try {
        built = ostrel::contract::decodeManifest(json::parse(text), false);
    } catch (const error& e) {
        throw e.wrap("decode requires/" + copy);
    }
    if (built.module != name || !ostrel::contract::isGoIdentifier(name))
        throw errorf("the copy describes the module {}; a required module is named by a Go identifier",
                     quote(built.module));
    built.types.check();

    // Every top-level name the package declares, so that two of them that come out alike in Go (a type Item
    // and a function item) are reported here rather than as a package that does not compile.
    declaredNames names("the package " + name);
    names.contract(built.types);
    for (const auto& [code, message] : built.errors)
        names.declare("Err" + ostrel::contract::constantName(code), "the error code " + code);
    for (const auto& [function, f] : built.functions)
        if (f.exported) {
            names.declare(fieldName(function), "the function " + function);
            names.declare("Stub" + fieldName(function), "the stub of the function " + function);
        }

    writer main;
    main.contract(built.types, {});
    // The SDK only when something refers to it: an unused import does not compile.
    bool exports = std::any_of(built.functions.begin(), built.functions.end(),
                               [](const auto& f) { return f.second.exported; });
    if (!built.errors.empty() || exports) main.addImport(std::string(sdkPackageName), sdkPackagePath());
    for (const auto& [code, message] : built.errors) {
        main.line("var Err%s = ostrel.Error(%q, %q)", ostrel::contract::constantName(code), code, message);
        main.line("");
    }

    writer stub;
    stub.constraint = "!wasip1";
    stub.addImport(std::string(sdkPackageName), sdkPackagePath());
    bool stubbed = false;
    for (const auto& [function, f] : built.functions) {
        if (!f.exported) continue;
        const std::string goName = fieldName(function);
        const std::string argsType = f.arguments ? main.goType(*f.arguments) : "";
        const std::string parameter = f.arguments ? "arguments " + argsType : "";
        const std::string argument = f.arguments ? "arguments" : "nil";
        std::string result;
        if (f.result) {
            result = main.goType(*f.result);
            main.line("func %s(%s) (%s, error) {", goName, parameter, result);
            main.line("return ostrel.%s[%s](%q, %q, %s)", "CallModule", result, name, function, argument);
        } else {
            main.line("func %s(%s) error {", goName, parameter);
            main.line("_, err := ostrel.%s[struct{}](%q, %q, %s)", "CallModule", name, function, argument);
            main.line("");
            main.line("return err");
        }
        main.line("}");
        main.line("");

        // The stub file declares nothing of its own; it names the types of the main file. Its imports are
        // the SDK's and whatever the types need.
        const std::string a = f.arguments ? stub.goType(*f.arguments) : "struct{}";
        const std::string d = f.result ? "(" + stub.goType(*f.result) + ", error)" : "error";
        stub.line("func Stub%s(test *ostrel.Test, stub func(%s) %s) {", goName, parameter, d);
        if (f.arguments && f.result) {
            stub.line("ostrel.TestStub(test, %q, %q, stub)", name, function);
        } else if (f.result) {
            stub.line("ostrel.TestStub(test, %q, %q, func(%s) (%s, error) {", name, function, a, result);
            stub.line("return stub()");
            stub.line("})");
        } else {
            stub.line("ostrel.TestStub(test, %q, %q, func(arguments %s) (struct{}, error) {", name, function, a);
            stub.line("return struct{}{}, stub(%s)", f.arguments ? "arguments" : "");
            stub.line("})");
        }
        stub.line("}");
        stub.line("");
        stubbed = true;
    }

    const std::string package = "requires/" + name + "/" + name;
    files[package + "_gen.go"] = formatSource(front, main, name);
    // Nothing to stub: a stub file of an earlier contract would declare what no longer exists.
    files[package + "_stub_gen.go"] =
        stubbed ? std::optional<std::string>(formatSource(front, stub, name)) : std::nullopt;
    return built;
}

ostrel::contract::manifest writeDependency(frontEnd& front, const std::string& directory, const std::string& name) {
    moduleFiles files;
    auto built = dependencyPackage(front, directory, name, files);
    writeModuleFiles(directory, files);
    return built;
}

}  // namespace ostrel::module
