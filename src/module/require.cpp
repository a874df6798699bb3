#include "module/require.h"

#include <filesystem>
#include <map>

#include "base/failure.h"
#include "base/files.h"
#include "contract/records.h"
#include "module/commands.h"
#include "module/module_files.h"
#include "module/module_lock.h"
#include "module/service_records.h"
#include "service/client.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module {

namespace {

constexpr const char* manifestFile = "manifest.json";

// Writes requires/<name>.json in the module directory, the directory made when missing.
std::string writeRequiredCopy(const fs::path& directory, const std::string& name, const std::string& text) {
    const std::string relative = "requires/" + name + ".json";
    writeModuleFiles(os::utf8Text(directory), {{relative, text}});
    return relative;
}

// Reads manifest.json as a stream of tokens the way Go's json.Decoder hands them out: an object's members
// one by one, each value read whole, nothing after the object looked at.
class manifestTokens {
public:
    explicit manifestTokens(std::string_view text) : s_(text) {}

    // The opening brace; anything else is not a manifest.
    void open() {
        space();
        if (i_ >= s_.size()) fail("EOF");
        char c = s_[i_];
        if (c == '{') {
            i_++;
            return;
        }
        if (c != '[' && std::string_view("\"-0123456789tfn").find(c) != std::string_view::npos) value();
        if (c == '[' || std::string_view("\"-0123456789tfn").find(c) != std::string_view::npos)
            throw errorf("{}: want a JSON object", manifestFile);
        fail(fmt::format("invalid character {} looking for beginning of value", json::showChar(s_.substr(i_))));
    }

    // Whether another member follows: false at the end of the input or at a closing bracket.
    bool more() {
        space();
        return i_ < s_.size() && s_[i_] != '}' && s_[i_] != ']';
    }

    // The next member's decoded key and its value as written.
    std::pair<std::string, json::value> member() {
        space();
        if (!first_) {
            if (s_[i_] != ',')
                fail(fmt::format("invalid character {} after object key:value pair", json::showChar(s_.substr(i_))));
            i_++;
            space();
            if (i_ >= s_.size()) fail("EOF");
        }
        first_ = false;
        if (s_[i_] != '"')
            fail(fmt::format("invalid character {} looking for beginning of object key string",
                             json::showChar(s_.substr(i_))));
        json::value key = value();
        space();
        if (i_ >= s_.size()) fail("EOF");
        if (s_[i_] != ':') fail("expected colon after object key");
        i_++;
        space();
        if (i_ >= s_.size()) fail("EOF");
        return {key.text(), value()};
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    bool first_ = true;

    [[noreturn]] static void fail(std::string_view message) { throw errorf("{}: {}", manifestFile, message); }

    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
    }

    // The parser's message without the offset it puts in front, as the stream decoder words it.
    static std::string decoderMessage(const error& e) {
        std::string m = e.message();
        if (m.rfind("invalid JSON at offset ", 0) == 0) {
            auto colon = m.find(": ");
            if (colon != std::string::npos) m = m.substr(colon + 2);
        }
        if (m == "unexpected end of JSON input") m = "unexpected EOF";
        return m;
    }

    json::value value() {
        std::size_t end = json::valueEnd(s_, i_);
        if (end == std::string_view::npos) {
            // Report what is wrong inside the cut-off value first, else that it was cut off.
            try {
                json::parse(s_.substr(i_));
            } catch (const error& e) {
                fail(decoderMessage(e));
            }
            fail("unexpected EOF");
        }
        try {
            json::value v = json::parse(s_.substr(i_, end - i_));
            i_ = end;
            return v;
        } catch (const error& e) {
            std::string m = decoderMessage(e);
            // A literal cut short by the character after it ("tru}"): the decoder names that character.
            if (m == "unexpected EOF" && end < s_.size()) {
                try {
                    json::parse(s_.substr(i_, end - i_ + 1));
                } catch (const error& next) {
                    m = decoderMessage(next);
                }
            }
            fail(m);
        }
    }
};

// The "requires" object of manifest.json with the range set, as Go writes a map[string]string.
json::value requiresWith(const json::value& raw, const std::string& name, const std::string& range) {
    std::map<std::string, std::string> entries;
    if (!raw.isNull()) {
        if (!raw.isObject())
            throw errorf("json: cannot unmarshal {} into Go value of type map[string]string", raw.kindName());
        for (const auto& m : raw.members()) {
            if (m.val.isNull()) {
                entries[m.key];
                continue;
            }
            if (!m.val.isString())
                throw errorf("json: cannot unmarshal {} into Go value of type string", m.val.kindName());
            entries[m.key] = m.val.text();
        }
    }
    entries[name] = range;
    json::value out = json::value::map();
    for (const auto& [k, v] : entries) out.set(k, json::value::string(v));
    // Through text, so that the members keep the escaped form when the whole manifest is indented.
    return json::parse(json::encode(out));
}

}  // namespace

error requireUsage() {
    return usageError("ostrel module require takes the directory of a module or <module>@<range>, such as inventory@^1.0");
}

std::string withRequirement(std::string_view manifestText, const std::string& name, const std::string& range) {
    manifestTokens tokens(manifestText);
    json::value out = json::value::object();
    bool found = false;
    try {
        tokens.open();
        while (tokens.more()) {
            auto [key, value] = tokens.member();
            if (key == "requires") {
                found = true;
                try {
                    value = requiresWith(value, name, range);
                } catch (const error& e) {
                    throw failureError(6, "invalid_module", fmt::format("{}: requires: {}", manifestFile, e.message()),
                                       "requires");
                }
            }
            // Keys are written again as Go encodes a string; values stay as they were written.
            std::string keySource = json::quoteString(key);
            out.members().push_back(json::member{std::move(key), std::move(value), std::move(keySource)});
        }
    } catch (const error& e) {
        throw classify(e, 6, "invalid_module");
    }
    if (!found) out.members().push_back(json::member{"requires", requiresWith(json::value(), name, range), ""});
    return json::encode(out, json::encodeOptions{false, "  "}) + "\n";
}

cli::result requireByName(const environment& env, const std::string& reference, const std::string& directory,
                          const config::settings& s) {
    const std::size_t at = reference.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == reference.size()) throw requireUsage();
    const std::string name = reference.substr(0, at), range = reference.substr(at + 1);
    // The name becomes a file name below requires/.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        throw usageError("ostrel module require: {} is not the name of a module", quote(name));
    // Nothing is asked or written for a module directory that is not there.
    const fs::path dir = os::pathFromUtf8(moduleDirectory(directory, env));
    s.withProject();

    resolvedVersion found = decodeResolvedVersion(service::requestContent(
        "GET",
        service::projectPath(s) + "/modules/" + service::escapeSegment(name) + "/versions/" +
            service::escapeSegment(range),
        std::nullopt, s));
    if (found.manifest.isNull()) throw errorf("the service gave no built manifest for {} {}", name, found.module.version);

    // manifest.json is read, changed and written again: another command writing into the module meanwhile
    // would lose this change or have its own lost.
    moduleLock lock(env, os::utf8Text(dir));
    const std::string written =
        writeRequiredCopy(dir, name, json::encode(found.manifest, json::encodeOptions{false, "  "}) + "\n");

    std::string text;
    try {
        auto read = readBoundedIfExists(dir / os::pathFromUtf8(manifestFile), moduleInputLimit);
        text = read ? std::move(*read) : readFile(dir / os::pathFromUtf8(manifestFile));
    } catch (const std::exception& e) {
        throw classify(asError(e), 6, "invalid_module");
    }
    std::string updated = withRequirement(text, name, range);
    try {
        writeFileAtomic(dir / os::pathFromUtf8(manifestFile), updated, fs::perms(0644));
    } catch (const std::exception& e) {
        throw asError(e).wrap(std::string("write ") + manifestFile);
    }

    json::value result = json::value::object();
    result.set("module", json::value::string(name));
    result.set("range", json::value::string(range));
    result.set("version", json::value::string(found.module.version));
    return cli::result{fmt::format("required {} {}, wrote {} with {} {}", name, range, written, name, found.module.version),
                       std::move(result)};
}

std::string require(environment& env, const std::string& dependency, const preparedModule& workspace,
                    const std::string& directory) {
    pipeline::preparedModule prepared;
    try {
        // Preparing writes the packages of the dependency's own requirements into it. Its lock is let go
        // before the target's is taken: two requires in opposite directions never wait on each other.
        const std::string from = absoluteDirectory(dependency, env);
        moduleLock lock(env, from);
        prepared = prepareIn(env, from, workspace);
    } catch (const std::exception& e) {
        throw classify(asError(e).wrap(dependency), 6, "invalid_module");
    }
    const std::string target = absoluteDirectory(directory, env);
    moduleLock lock(env, target);
    writeRequiredCopy(os::pathFromUtf8(target), prepared.manifest.module, json::encodeFile(contract::toJSON(prepared.manifest)));
    return prepared.manifest.module;
}

}  // namespace ostrel::module
