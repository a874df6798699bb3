/*
 * Prints results and failures in the two output modes. writeJSON encodes a value compactly on one
 * line. report turns an error either into a JSON object on out or into a prefixed line on err, and
 * returns the exit code of the error's failure classification.
 */
#include "cli/output.h"

#include <ostream>

#include "cli/usage.h"

namespace ostrel::cli {

void writeJSON(std::ostream& out, const json::value& v) {
    std::string text = json::encode(v, json::encodeOptions{false, ""});
    text += '\n';
    out << text;
    out.flush();
}

int report(std::ostream& out, std::ostream& err, bool jsonMode, const error& e) {
    static const failure plain{};
    // An unclassified error uses a default-constructed failure for its code, path and exit code.
    const failure& f = e.classification() ? *e.classification() : plain;
    if (jsonMode) {
        // The failure's fields become top-level members beside "error", with sorted keys. Its
        // details are added into the error object after code and message.
        json::value body = f.fields && f.fields->isObject() ? *f.fields : json::value::map();
        body.setSorted(true);
        json::value detail = json::value::object();
        detail.set("code", json::value::string(f.code));
        detail.set("message", json::value::string(e.message()));
        if (!f.path.empty()) detail.set("path", json::value::string(f.path));
        if (f.details && f.details->isObject())
            for (const auto& m : f.details->members()) detail.set(m.key, m.val);
        body.set("error", std::move(detail));
        writeJSON(out, body);
        return f.exit;
    }
    err << "ostrel: " << e.message() << '\n';
    // Exit code 2 marks a usage failure, the only case that appends the usage text.
    if (f.exit == 2) err << usageText() << '\n';
    err.flush();
    return f.exit;
}

}  // namespace ostrel::cli
