// The module's declared error codes, and the SDK calls its source may not make.
#include <fmt/format.h>

#include <algorithm>

#include "base/failure.h"
#include "module/analysis/analysis.h"

namespace ostrel::module {

namespace {

// The SDK operations whose error reports an insufficient balance or meter.
constexpr std::string_view checkedOperations[] = {"Counter.Spend", "Meter.Spend", "Ledger.Debit", "Ledger.Pay"};

// The package-level functions of the SDK that the module's code may not use.
constexpr std::string_view generatedOnly[] = {"Event", "Catalog"};

// True only for a package-level function of the SDK with exactly this name; a method of the same
// name has a receiver and does not match.
bool isSDKFunction(const goObject& o, std::string_view name) {
    return o.kind == "func" && o.recv < 0 && o.pkgPath == sdkPackagePath() && o.name == name;
}

}  // namespace

// Records every package-level variable initialised by a call to the SDK's package-level Error in
// built.errors, code to message, in file order; the first bad declaration throws, labelled with
// its position and source text.
void collectErrors(const module& m, ostrel::contract::manifest& built) {
    for (const auto& file : m.facts.files) {
        for (const auto& v : file.vars) {
            if (!v.isCall || !v.callee || v.callee->recv >= 0 || sdkObjectName(m.types(), *v.callee) != "Error")
                continue;
            std::string label = m.position(v.pos) + ": " + v.text;
            auto [code, codeFound] = m.stringConstant(v.args, 0);
            auto [message, messageFound] = m.stringConstant(v.args, 1);
            // Both arguments must be string constants and the code non-empty, so Error(code,
            // "...") with a variable code or Error("", "...") fails here.
            if (!codeFound || !messageFound || code.empty())
                throw errorf("{}: an error takes a code and a message as string constants", label);
            if (std::find(std::begin(reservedErrorCodes), std::end(reservedErrorCodes), code) !=
                std::end(reservedErrorCodes))
                throw errorf("{}: error code {} is reserved by the SDK", label, quote(code));
            // A code already present, from an earlier file or earlier in this one, is refused
            // rather than overwritten; the second of two declarations of "broke" fails.
            if (built.errors.count(code)) throw errorf("{}: error code {} is declared twice", label, quote(code));
            built.errors[code] = message;
        }
    }
}

// Built once, on the first call: the two generated-only functions followed by the four checked
// operations, the exact names checkCalls compares against.
const std::vector<std::string>& walkedSDKObjects() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out(std::begin(generatedOnly), std::end(generatedOnly));
        out.insert(out.end(), std::begin(checkedOperations), std::end(checkedOperations));
        return out;
    }();
    return names;
}

// Goes through the uses and discarded results the front end reports, file by file in order, and
// throws at the first one that breaks a rule.
void checkCalls(const module& m) {
    for (const auto& file : m.facts.files) {
        for (const auto& e : file.walk) {
            if (e.kind == "use") {
                if (isSDKFunction(e.object, generatedOnly[0]))
                    throw errorf(
                        "{}: ostrel.Event is for generated code; declare the event under events in manifest.json and "
                        "use the generated variable",
                        m.position(e.pos));
                if (isSDKFunction(e.object, generatedOnly[1]))
                    throw errorf(
                        "{}: ostrel.Catalog is for generated code; declare the catalog under content in manifest.json "
                        "and use the generated variable",
                        m.position(e.pos));
            } else if (e.kind == "discard") {
                // A method comes back as "Receiver.Name", for example Counter.Spend, which is the
                // form checkedOperations uses; anything outside the SDK gives an empty name and
                // passes.
                std::string name = sdkObjectName(m.types(), e.object);
                if (std::find(std::begin(checkedOperations), std::end(checkedOperations), name) !=
                    std::end(checkedOperations))
                    throw errorf(
                        "{}: the result of {} is discarded; handle ostrel.ErrInsufficient or assign it to _ explicitly",
                        m.position(e.pos), name);
            }
        }
    }
}

}  // namespace ostrel::module
