/*
 * Checks whether a module's new contract stays compatible with its last released lock, and works
 * out version numbers and release lines. A lock's text is parsed and decoded. compareContracts
 * then walks the old lock's fields, functions, events and timers, looks each name up in the new
 * lock, and gathers one message per problem. Value, argument, result and payload schemas go
 * through compareSchemas, which recurses through items, map values and properties and extends the
 * path at each step. checkContract and checkLock turn any problems into a single failure with exit
 * 5, while decode errors are wrapped with labels and passed up. Names found only in the new lock
 * are never looked at, so additions always pass.
 */
#include "contract/lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "base/failure.h"
#include "base/files.h"
#include "base/os/path_text.h"

namespace ostrel::contract {

namespace fs = std::filesystem;
using json::value;

// Parse errors from the JSON reader and decode errors from decodeLock both propagate unchanged;
// callers such as checkLock add the file name.
lock decodeLockText(std::string_view text) { return decodeLock(json::parse(text)); }

namespace {

// The JSON nesting of a value, counted without recursion; stops counting past the limit.
int nesting(const value& v) {
    // One pending container on the explicit stack, with its depth counted from the outermost value
    // as 1. A stack is used so that the 5000-level input in the tests cannot overflow the call
    // stack.
    struct frame {
        const value* v;
        int depth;
    };
    std::vector<frame> stack{{&v, 1}};
    int deepest = 0;
    while (!stack.empty()) {
        frame f = stack.back();
        stack.pop_back();
        // Scalars add no level, so a bare string has nesting 0 and {"items": {}} has nesting 2.
        if (!f.v->isArray() && !f.v->isObject()) continue;
        deepest = std::max(deepest, f.depth);
        // Returns as soon as the limit is crossed, so the result can be 1001 rather than the true
        // depth; callers only test it against maxLockNesting.
        if (deepest > maxLockNesting) return deepest;
        for (const value& item : f.v->items()) stack.push_back({&item, f.depth + 1});
        for (const auto& m : f.v->members()) stack.push_back({&m.val, f.depth + 1});
    }
    return deepest;
}

// A schema of a lock as an object: null when absent or null, an error when it is anything else.
const value* schemaObject(const value* raw) {
    // A missing or JSON-null schema becomes nullptr, which compareSchemas treats as a schema with
    // no constraints.
    if (!raw || raw->isNull()) return nullptr;
    // Any non-object, such as an array, string, number or bool, fails with its kind name, e.g.
    // "cannot unmarshal array into ...".
    if (!raw->isObject())
        throw errorf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", raw->kindName());
    // The depth check runs only on objects and before any comparison, so the recursive
    // compareSchemas never walks deeper than 1000 levels.
    if (nesting(*raw) > maxLockNesting) throw errorf("json: schema nested deeper than {} levels", maxLockNesting);
    return raw;
}

// Returns a member only when it is an object; a missing member or one of another JSON kind both
// read as absent.
const value* objectMember(const value* schema, std::string_view key) {
    if (!schema) return nullptr;
    const value* v = schema->find(key);
    return v && v->isObject() ? v : nullptr;
}

// Returns an empty string when the schema is null, the key is missing or the value is not a
// string; compareSchemas prints that empty string as "any".
std::string stringMember(const value* schema, std::string_view key) {
    if (!schema) return {};
    const value* v = schema->find(key);
    return v && v->isString() ? v->text() : std::string();
}

// Items that are not strings are skipped without error, so ["a", 1] yields just "a".
std::vector<std::string> stringItems(const value* schema, std::string_view key) {
    std::vector<std::string> out;
    const value* v = schema ? schema->find(key) : nullptr;
    if (!v || !v->isArray()) return out;
    for (const value& item : v->items())
        if (item.isString()) out.push_back(item.text());
    return out;
}

// Only the exact owner "project" is the shared type; an empty or any other owner counts as the
// player type.
const char* ownerSide(const std::string& owner) { return owner == "project" ? "shared type" : "player type"; }

const char* boolText(bool b) { return b ? "true" : "false"; }

void append(std::vector<std::string>& out, std::vector<std::string> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Decodes both sides of a schema for the comparison; a failure names the entry.
const value* ptr(const std::optional<value>& raw) { return raw ? &*raw : nullptr; }

// The braced pair is evaluated left to right, so the old side is checked first. Either failure is
// wrapped with the entry label, e.g. field "tier", and checkContract later adds its own label in
// front.
std::pair<const value*, const value*> decodePair(const std::string& label, const value* old, const value* current) {
    try {
        return {schemaObject(old), schemaObject(current)};
    } catch (const error& e) {
        throw e.wrap(label);
    }
}

}  // namespace

// A null side has no type, items, properties, required list, enum, format or nullable flag, so it
// compares like an empty schema.
std::vector<std::string> compareSchemas(const std::string& path, const value* old, const value* current,
                                        bool arguments) {
    std::vector<std::string> problems;
    // Missing types on both sides compare equal. If the types differ, that single problem is
    // returned and nothing below is compared, e.g. "level changed type from string to any".
    std::string oldType = stringMember(old, "type"), newType = stringMember(current, "type");
    if (oldType != newType) {
        problems.push_back(fmt::format("{} changed type from {} to {}", path, oldType.empty() ? "any" : oldType,
                                       newType.empty() ? "any" : newType));
        return problems;
    }
    // Recursion happens only when the old side has an items object. A new side without one becomes
    // null, so old items of type string report "path[] changed type from string to any".
    if (const value* items = objectMember(old, "items"))
        append(problems, compareSchemas(path + "[]", items, objectMember(current, "items"), arguments));
    const value* oldMap = objectMember(old, "additionalProperties");
    const value* newMap = objectMember(current, "additionalProperties");
    // A schema is a map exactly when additionalProperties is an object. Gaining or losing that
    // object is one problem, while two maps compare their value schemas under "[*]".
    if ((oldMap == nullptr) != (newMap == nullptr))
        problems.push_back(path + " changed between a map and a struct");
    else if (oldMap)
        append(problems, compareSchemas(path + "[*]", oldMap, newMap, arguments));
    if (const value* oldProps = objectMember(old, "properties")) {
        const value* newProps = objectMember(current, "properties");
        // Names go into a std::set, so property problems come out in sorted key order; properties
        // that exist only in the new schema are never visited.
        std::set<std::string> names;
        for (const auto& m : oldProps->members()) names.insert(m.key);
        for (const auto& name : names) {
            // With no properties object on the new side, every old property is reported as
            // removed.
            const value* now = newProps ? newProps->find(name) : nullptr;
            if (!now) {
                problems.push_back(fmt::format("{}.{} was removed", path, name));
                continue;
            }
            const value* before = oldProps->find(name);
            // A property whose schema is not an object is passed as null; when both sides are like
            // that, nothing is reported.
            append(problems, compareSchemas(path + "." + name, before->isObject() ? before : nullptr,
                                            now->isObject() ? now : nullptr, arguments));
        }
    }
    // Required checks run after the property walk, so "r.id is no longer required" follows the
    // property problems in the tests.
    std::vector<std::string> oldRequired = stringItems(old, "required"), newRequired = stringItems(current, "required");
    auto contains = [](const std::vector<std::string>& list, const std::string& s) {
        return std::find(list.begin(), list.end(), s) != list.end();
    };
    // For arguments, a newly required name is breaking because old callers may omit it. For
    // fields, results and payloads, dropping a requirement is breaking because old readers rely on
    // the value being there.
    if (arguments) {
        for (const auto& name : newRequired)
            if (!contains(oldRequired, name)) problems.push_back(fmt::format("{}.{} became required", path, name));
    } else {
        for (const auto& name : oldRequired)
            if (!contains(newRequired, name)) problems.push_back(fmt::format("{}.{} is no longer required", path, name));
    }
    const value* oldEnum = old ? old->find("enum") : nullptr;
    const value* newEnum = current ? current->find("enum") : nullptr;
    // Only when both sides carry an enum array is each old value looked up by JSON equality in the
    // new one; added values pass, and plainText prints the dropped ones, e.g. null as "<nil>".
    if (oldEnum && newEnum && oldEnum->isArray() && newEnum->isArray()) {
        for (const value& v : oldEnum->items())
            if (std::find(newEnum->items().begin(), newEnum->items().end(), v) == newEnum->items().end())
                problems.push_back(fmt::format("{} dropped the value {}", path, json::plainText(v)));
    }
    const value* oldFormat = old ? old->find("format") : nullptr;
    const value* newFormat = current ? current->find("format") : nullptr;
    // A format is compared only when both sides have one as a string; adding or removing a format
    // reports nothing.
    if (oldFormat && newFormat && oldFormat->isString() && newFormat->isString() && oldFormat->text() != newFormat->text())
        problems.push_back(fmt::format("{} changed format from {} to {}", path, oldFormat->text(), newFormat->text()));
    // Nullable goes from false to true is breaking only outside arguments, since callers may still
    // send the old non-null values. A missing flag on either side is skipped.
    if (!arguments) {
        const value* oldNullable = old ? old->find("nullable") : nullptr;
        const value* newNullable = current ? current->find("nullable") : nullptr;
        if (oldNullable && newNullable && oldNullable->isBool() && newNullable->isBool() && !oldNullable->asBool() &&
            newNullable->asBool())
            problems.push_back(path + " became nullable");
    }
    return problems;
}

std::vector<std::string> compareContracts(const lock& old, const lock& current) {
    std::vector<std::string> problems;
    // The else-if chain reports at most one attribute problem per field, the first in the order
    // type, owner, keyed, period, member, fast, total. The schema is compared only when all of
    // these match and the type is "value".
    for (const auto& [name, was] : old.fields) {
        std::string q = quote(name);
        auto it = current.fields.find(name);
        if (it == current.fields.end()) {
            problems.push_back(fmt::format("field {} disappeared", q));
            continue;
        }
        const lockedField& now = it->second;
        if (was.type != now.type)
            problems.push_back(fmt::format("field {} changed from {} to {}", q, was.type, now.type));
        else if (was.owner != now.owner)
            problems.push_back(fmt::format("field {} moved from the {} to the {}", q, ownerSide(was.owner), ownerSide(now.owner)));
        else if (was.keyed != now.keyed)
            problems.push_back(fmt::format("field {} changed keyed from {} to {}", q, boolText(was.keyed), boolText(now.keyed)));
        else if (was.period != now.period)
            problems.push_back(fmt::format("field {} changed its period from {} to {}", q,
                                           was.period.empty() ? "none" : was.period,
                                           now.period.empty() ? "none" : now.period));
        else if (was.member != now.member)
            problems.push_back(fmt::format("field {} changed its member type from {} to {}", q, was.member, now.member));
        else if (was.fast != now.fast)
            problems.push_back(fmt::format("field {} changed fast from {} to {}; it starts empty, the values written "
                                           "before the change are not carried over",
                                           q, boolText(was.fast), boolText(now.fast)));
        else if (was.total != now.total)
            problems.push_back(fmt::format("field {} changed total from {} to {}; a total counts the scores written "
                                           "after it was declared",
                                           q, boolText(was.total), boolText(now.total)));
        else if (was.type == "value") {
            // Field schema paths start at the bare field name, giving messages like "tier dropped
            // the value gold".
            auto [before, after] = decodePair("field " + q, ptr(was.schema), ptr(now.schema));
            append(problems, compareSchemas(name, before, after, false));
        }
    }
    for (const auto& [name, was] : old.functions) {
        std::string q = quote(name);
        auto it = current.functions.find(name);
        if (it == current.functions.end()) {
            problems.push_back(fmt::format("function {} disappeared", q));
            continue;
        }
        const lockedFunction& now = it->second;
        // Gaining server or losing export is breaking, while the reverse changes pass. Arguments
        // or a result must be present on both sides or on neither.
        if (was.kind != now.kind)
            problems.push_back(fmt::format("function {} changed from {} to {}", q, was.kind, now.kind));
        else if (!was.server && now.server)
            problems.push_back(fmt::format("function {} is no longer callable by clients", q));
        else if (was.exported && !now.exported)
            problems.push_back(fmt::format("function {} is no longer exported", q));
        else if (was.arguments.has_value() != now.arguments.has_value())
            problems.push_back(fmt::format("function {} gained or lost its arguments", q));
        else if (was.result.has_value() != now.result.has_value())
            problems.push_back(fmt::format("function {} gained or lost its result", q));
        else {
            // Reaching this branch means the arguments, and the result, are present on both sides
            // or absent on both, so now.arguments is set whenever was.arguments is. Argument
            // problems come before result problems.
            if (was.arguments) {
                auto [before, after] = decodePair("function " + q, ptr(was.arguments), ptr(now.arguments));
                append(problems, compareSchemas(name + " arguments", before, after, true));
            }
            if (was.result) {
                auto [before, after] = decodePair("function " + q, ptr(was.result), ptr(now.result));
                append(problems, compareSchemas(name + " result", before, after, false));
            }
        }
    }
    for (const auto& [name, was] : old.events) {
        std::string q = quote(name);
        auto it = current.events.find(name);
        if (it == current.events.end()) {
            problems.push_back(fmt::format("event {} disappeared", q));
            continue;
        }
        // An event's value is itself the payload schema, so an event given as 3 fails with "cannot
        // unmarshal number".
        auto [before, after] = decodePair("event " + q, &was, &it->second);
        append(problems, compareSchemas(name + " payload", before, after, false));
    }
    for (const auto& [name, was] : old.timers) {
        std::string q = quote(name);
        auto it = current.timers.find(name);
        if (it == current.timers.end()) {
            problems.push_back(fmt::format("timer {} disappeared", q));
            continue;
        }
        // An owner move is the timer's only reported problem; its payload is not compared after
        // that.
        if (was.owner != it->second.owner) {
            problems.push_back(fmt::format("timer {} moved from the {} to the {}", q, ownerSide(was.owner),
                                           ownerSide(it->second.owner)));
            continue;
        }
        auto [before, after] = decodePair("timer " + q, ptr(was.payload), ptr(it->second.payload));
        append(problems, compareSchemas("timer " + name + " payload", before, after, false));
    }
    return problems;
}

void checkContract(const std::string& label, const lock& old, const lock& current) {
    std::vector<std::string> problems;
    // Decode failures end up as plain errors with this label in front, and the tests see exit 1. A
    // list of problems instead becomes the exit-5 failure below.
    try {
        problems = compareContracts(old, current);
    } catch (const error& e) {
        throw e.wrap(label);
    }
    if (problems.empty()) return;
    std::string list;
    // Joining with a newline and two spaces puts each problem on its own indented line under the
    // header, so three problems give a five-line message with the advice.
    for (const auto& p : problems) {
        if (!list.empty()) list += "\n  ";
        list += p;
    }
    throw failureError(5, "incompatible_contract",
                       fmt::format("{}: the module changed incompatibly:\n  {}\nkeep the old fields and timers (a "
                                   "{}:\"<name>\" tag keeps the name of a renamed field) and the contract of the "
                                   "functions and events, or run with --allow-breaking",
                                   label, list, "ostrel"));
}

void checkLock(const std::string& directory, const lock& current) {
    // A missing lock file means there is no released contract to keep. The read is bounded by
    // moduleInputLimit.
    std::optional<std::string> text = readBoundedIfExists(os::pathFromUtf8(directory) / os::pathFromUtf8(lockFile), moduleInputLimit);
    if (!text) return;
    lock old;
    try {
        // A lock that does not decode is an error labelled with the file name, e.g.
        // "ostrel.lock.json: json: cannot unmarshal array ...", and is not a compatibility
        // problem.
        old = decodeLockText(*text);
    } catch (const error& e) {
        throw e.wrap(lockFile);
    }
    checkContract(lockFile, old, current);
}

// The tests show this text uses two-space indentation and ends with a newline.
std::string lockText(const lock& l) { return json::encodeFile(toJSON(l)); }

std::array<std::int64_t, 3> versionNumbers(std::string_view version) {
    // Build metadata after '+' is cut first, then the prerelease after '-', so "1.2.3-dev.4+build"
    // becomes "1.2.3".
    version = version.substr(0, version.find('+'));
    version = version.substr(0, version.find('-'));
    std::array<std::int64_t, 3> out{0, 0, 0};
    for (int i = 0; i < 3; i++) {
        std::size_t dot = i < 2 ? version.find('.') : std::string_view::npos;
        std::string_view part = version.substr(0, dot);
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // A part counts only if from_chars reads all of it without overflow. "3.4", "x" and
        // "99999999999999999999" all stay 0, and an empty part stays 0 as well.
        if (ec == std::errc() && end == part.data() + part.size() && !part.empty()) out[i] = n;
        // When no further dot exists, the remaining numbers stay 0, so "2" gives {2, 0, 0}.
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return out;
}

std::string versionLine(std::string_view version) {
    auto n = versionNumbers(version);
    // A major version above 0 gives its own line. Otherwise the minor number defines the line:
    // "0.4.1" gives "^0.4" and "" gives "^0.0".
    return n[0] > 0 ? fmt::format("^{}", n[0]) : fmt::format("^0.{}", n[1]);
}

// Looks for '-' anywhere in the raw text, including after '+', so "1.0.0+build-5" counts as a
// prerelease.
bool isPrerelease(std::string_view version) { return version.find('-') != std::string_view::npos; }

}  // namespace ostrel::contract
