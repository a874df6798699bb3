// The module glue, ostrel_gen.go: after the declarations of the contract it embeds the built manifest,
// registers the module with the SDK, warms up the JSON code of every contract type, builds the player's and
// the shared state from their fields, and dispatches each call by its wire name to the author's method.
#include <exception>

#include "base/failure.h"
#include "contract/schema.h"
#include "module/codegen/generated.h"
#include "module/frontend.h"

namespace ostrel::module {

namespace {

// Appends two warm-up statements for one type: one decoding its sample as a value and one as a
// one-element slice. A sample {"a":1} gives the value form and the slice form built from
// [{"a":1}].
void warmType(std::vector<std::string>& out, writer& w, const ostrel::contract::contract& types,
              const std::string& name, const std::string& goName) {
    std::string sample;
    try {
        sample = json::encode(types.sample(ostrel::contract::typeReference(name)));
    } catch (const std::exception& e) {
        // Only the first failure is kept, and the type gets no warm-up lines; render throws it
        // before formatting.
        if (!w.failure) w.failure = "encode sample of " + goName + ": " + asError(e).message();
        return;
    }
    out.push_back("ostrel.Warm[" + goName + "](" + ostrel::contract::goString(sample) + ")");
    out.push_back("ostrel.Warm[[]" + goName + "](" + ostrel::contract::goString("[" + sample + "]") + ")");
}

}  // namespace

std::vector<std::string> warmups(writer& w, const module& m, const dependencies& deps,
                                 const ostrel::contract::source& src) {
    std::vector<std::string> out;
    // The module's own types are warmed under their bare names, the required modules' types under
    // their package name.
    for (const auto& [name, schema] : src.types) warmType(out, w, src.types, name, name);
    for (const auto& imp : m.facts.imports) {
        auto dep = deps.find(imp.name);
        // An import is warmed only when its name is a known dependency and its path ends in
        // /requires/<name>, so a different package with the same name is left alone.
        if (dep == deps.end() || !imp.path.ends_with("/requires/" + imp.name)) continue;
        // Registered before the names are used, so the qualified names in the warm-up lines
        // resolve when the file compiles.
        w.addImport(imp.name, imp.path);
        for (const auto& [name, schema] : dep->second.types)
            warmType(out, w, dep->second.types, name, imp.name + "." + name);
    }
    return out;
}

// Writes one composite-literal element per state field, passing key to the constructors that are
// scoped by it. Timers and sorted sets take no key. Records write a builder whose nested fields
// use the builder's own key parameter, recursing to any depth.
void writeFields(writer& w, const typeTable& types, const std::vector<field>& fields, std::string_view key) {
    const std::string k(key);
    for (const auto& f : fields) {
        if (f.kind == "counter") {
            w.line("%s: ostrel.NewCounter(%q, %s),", f.name, f.wire, k);
        } else if (f.kind == "value") {
            w.line("%s: ostrel.NewValue[%s](%q, %s),", f.name, w.typeName(types, f.value), f.wire, k);
        } else if (f.kind == "set") {
            w.line("%s: ostrel.NewSet[%s](%q, %s),", f.name, w.typeName(types, f.value), f.wire, k);
        } else if (f.kind == "regen") {
            w.line("%s: ostrel.NewRegen(%q, %s),", f.name, f.wire, k);
        } else if (f.kind == "timer") {
            w.line("%s: ostrel.NewTimer[%s](%q),", f.name, w.typeName(types, f.value), f.wire);
        } else if (f.kind == "sortedSet") {
            w.line("%s: ostrel.NewSortedSet(%q),", f.name, f.wire);
        } else if (f.kind == "records") {
            std::string record = w.typeName(types, f.record);
            w.line("%s: ostrel.NewRecords(func(key string) *%s {", f.name, record);
            w.line("return &%s{", record);
            writeFields(w, types, f.fields, "key");
            w.line("}");
            w.line("}),");
        }
    }
}

const std::vector<std::pair<std::string, std::string>>& glueNames() {
    // Built once on the first call and returned by reference for every call after.
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"ostrelManifest", "the glue's constant ostrelManifest"},
        {"ostrelWarmup", "the glue's function ostrelWarmup"},
        {"ostrelOwner", "the glue's function ostrelOwner"},
        {"ostrelShared", "the glue's function ostrelShared"},
        {"ostrelDispatch", "the glue's function ostrelDispatch"},
        {"init", "the glue's function init"},
    };
    return names;
}

std::string compactManifest(const ostrel::contract::manifest& built) { return json::encode(toJSON(built)); }

// Writes the glue after the declarations already in the writer. The order of writing is the
// embedded manifest, init registering it with the dispatcher and the warm-up, the owner's
// constructor, the shared constructor when there is one, and the dispatch switch.
std::string render(frontEnd& front, writer& w, const module& m, int player, int shared,
                   const std::vector<field>& playerFields, const std::vector<field>& sharedFields,
                   const ostrel::contract::manifest& built, const std::vector<method>& methods,
                   const std::vector<std::string>& warm) {
    const typeTable& types = m.types();
    w.addImport(std::string(sdkPackageName), sdkPackagePath());
    w.line("const ostrelManifest = %q", compactManifest(built));
    w.line("");
    w.line("func init() {");
    w.line("ostrel.Register(ostrelManifest, ostrelDispatch, ostrelWarmup)");
    w.line("}");
    w.line("");
    w.line("func ostrelWarmup() {");
    for (const auto& s : warm) w.line("%s", s);
    w.line("}");
    w.line("");

    const std::string playerName = w.typeName(types, player);
    w.line("func ostrelOwner() *%s {", playerName);
    w.line("return &%s{", playerName);
    // The Go literal "" is the key for top-level fields, which are not inside a record.
    writeFields(w, types, playerFields, "\"\"");
    w.line("}");
    w.line("}");
    w.line("");
    // A negative shared means the module has no shared state, and no ostrelShared is written.
    if (shared >= 0) {
        const std::string sharedName = w.typeName(types, shared);
        w.line("func ostrelShared() *%s {", sharedName);
        w.line("return &%s{", sharedName);
        writeFields(w, types, sharedFields, "\"\"");
        w.line("}");
        w.line("}");
        w.line("");
    }

    w.line("func ostrelDispatch(function string, arguments []byte) (any, error) {");
    w.line("switch function {");
    for (const auto& h : methods) {
        // Each call builds a fresh state value from the constructor before calling the method on
        // it.
        const char* receiver = h.shared ? "ostrelShared()" : "ostrelOwner()";
        w.line("case %q:", h.wire);
        // Event and timer handlers decode their payload inline and always return an empty struct
        // with the handler's error.
        if (h.kind == "on" || h.kind == "timer") {
            w.line("return struct{}{}, %s.%s(ostrel.DecodeEvent[%s](arguments))", receiver, h.name,
                   w.typeName(types, h.parameter));
            continue;
        }
        std::string call = std::string(receiver) + "." + h.name + "()";
        // Arguments that fail to decode return the error without calling the method.
        if (h.parameter >= 0) {
            w.line("decoded, err := ostrel.DecodeArguments[%s](arguments)", w.typeName(types, h.parameter));
            w.line("if err != nil {");
            w.line("return nil, err");
            w.line("}");
            w.line("");
            call = std::string(receiver) + "." + h.name + "(decoded)";
        }
        // A method without a result returns an empty struct alongside its error, matching the
        // dispatcher's (any, error).
        if (h.result >= 0)
            w.line("return %s", call);
        else
            w.line("return struct{}{}, %s", call);
    }
    w.line("}");
    w.line("");
    // Reached only for a wire name no case matches.
    w.line("panic(\"function \" + function + \" is not in the module\")");
    w.line("}");

    // A warm-up sample that could not be encoded fails the whole render before any formatting.
    if (w.failure) throw error(*w.failure);
    return formatSource(front, w, m.facts.name);
}

}  // namespace ostrel::module
