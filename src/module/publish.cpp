/*
 * Runs `ostrel module publish` in a fixed order: uploadPath checks the settings and picks the
 * endpoint; publish then takes the module lock and builds. It reads the WebAssembly file and
 * encodes the manifest, samples and contract. It may call checkPublished, then uploads a multipart
 * form. With release it writes the contract lock file, and with a project it asks for a release on
 * staging. Every step after the upload wraps its failure with what was already published, so the
 * user can tell that the upload itself stood.
 */
#include "module/publish.h"

#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "contract/lock.h"
#include "module/commands.h"
#include "module/module_files.h"
#include "module/module_lock.h"
#include "module/service_records.h"
#include "service/client.h"
#include "base/os/path_text.h"

namespace fs = std::filesystem;

namespace ostrel::module {

namespace {

// The fields of the upload answer; shared stays false unless the answer sets it.
struct published {
    std::string id, slug, version;
    bool shared = false;
};

// Decodes the upload answer, then insists on the three strings the later steps use. The missing
// keys are joined in the order id, slug, version. For example, an answer without id and version
// fails as "decode upload answer: no id, version".
published decodePublished(std::string_view body) {
    published p;
    try {
        json::value v = json::parse(body);
        json::objectReader r(v, "main.published", false);
        r.read("id", p.id);
        r.read("slug", p.slug);
        r.read("version", p.version);
        r.read("shared", p.shared);
        r.finish();
    } catch (const error& e) {
        throw e.wrap("decode upload answer");
    }
    // Without these the upload cannot be named or released.
    std::string missing;
    for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"id", &p.id},
                                     {"slug", &p.slug},
                                     {"version", &p.version}})
        if (value->empty()) missing += (missing.empty() ? "" : ", ") + std::string(key);
    if (!missing.empty()) throw errorf("decode upload answer: no {}", missing);
    return p;
}

// Gives the staging release number from the release answer; stays 0 if the reader accepts an
// answer without "version".
std::int64_t decodeReleaseNumber(std::string_view body) {
    std::int64_t n = 0;
    try {
        json::value v = json::parse(body);
        json::objectReader r(v, "main.releaseAnswer", false);
        r.read("version", n);
        r.finish();
    } catch (const error& e) {
        throw e.wrap("decode release answer");
    }
    return n;
}

std::string compact(const json::value& v) { return json::encode(v); }

}  // namespace

std::string uploadPath(const config::settings& s, const publishOptions& options) {
    // The path is picked first, but each branch's settings check below throws before it is
    // returned: a shared upload needs only a sign-in, a project upload needs a project.
    std::string path = options.shared ? "/content/v1/modules" : service::projectPath(s) + "/modules/versions";
    if (options.shared)
        s.signedIn();
    else
        s.withProject();
    // Refused only when a project is set. A shared upload without a project passes on any
    // environment, as the test's "no project" case shows.
    if (!s.project.empty() && s.environment != "staging")
        throw usageError(
            "ostrel module publish puts the module on staging, not on {}: pass --environment staging or set it in "
            "ostrel.json; prod gets a release of staging by a promote in the Dashboard",
            s.environment);
    // A non-release upload is a dev build, e.g. "/content/v1/modules?dev=true" for a shared one.
    if (!options.release) path += "?dev=true";
    return path;
}

cli::result publish(environment& env, const std::string& directory, const preparedModule& workspace,
                    const publishOptions& options, const config::settings& s) {
    // Checked before the lock and the build, so a refused setting costs no build time and leaves
    // the directory untouched.
    const std::string path = uploadPath(s, options);
    // The upload is the build this command made, and the lock written after it belongs to that build.
    moduleLock lock(env, directory);
    pipeline::preparedModule build =
        buildModule(env, directory, workspace, options.allowBreaking, options.compiler, pipeline::wanted::everything).take();

    // The file is expected under the directory's last path component, e.g. a module in ".../game"
    // uploads "game.wasm" from that directory.
    const fs::path dir = os::pathFromUtf8(absoluteDirectory(directory, env));
    const std::string wasmName = os::utf8Text(dir.filename()) + ".wasm";
    std::string wasm;
    try {
        wasm = readFile(dir / os::pathFromUtf8(wasmName));
    } catch (const error& e) {
        throw e.wrap("read the WebAssembly file");
    }

    std::string manifestText, samplesText, contractText;
    try {
        manifestText = compact(contract::toJSON(build.manifest));
        json::value samples = json::value::map();
        for (const auto& [name, sample] : build.samples) samples.set(name, contract::toJSON(sample));
        samplesText = compact(samples);
        contractText = compact(contract::toJSON(build.lock));
    } catch (const error& e) {
        throw e.wrap("encode the upload");
    }

    // Runs before anything is sent, so a contract that breaks the newest older release of its line
    // stops the command with nothing uploaded.
    if (!options.allowBreaking && !s.project.empty() && !pathExists(dir / os::pathFromUtf8(contract::lockFile))) checkPublished(s, build);

    service::multipartForm form;
    form.file("wasm", wasmName, wasm);
    form.field("manifest", manifestText);
    form.field("samples", samplesText);
    form.field("contract", contractText);
    service::request req{"POST", s.address + path, {}, std::nullopt, {}};
    req.headers.emplace_back("Content-Type", form.contentType());
    req.headers.emplace_back("Authorization", "Bearer " + s.token);
    req.body = form.finish();
    // A failure here propagates unwrapped: nothing has been published yet.
    published answer = decodePublished(service::doContent(req));

    // Only a release keeps its contract in the lock file, and only after the service accepted the
    // upload.
    if (options.release) {
        try {
            writeModuleFiles(os::utf8Text(dir), {{contract::lockFile, contract::lockText(build.lock)}});
        } catch (const std::exception& e) {
            throw asError(e).wrap(fmt::format("published {} {}, but {} was not written", answer.slug, answer.version,
                                              contract::lockFile));
        }
    }

    std::string text = fmt::format("published {} {} for {}", answer.slug, answer.version,
                                   answer.shared ? "every project" : "the project");
    json::value result = json::value::object();
    result.set("module", json::value::string(answer.slug));
    result.set("version", json::value::string(answer.version));
    result.set("shared", json::value::boolean(answer.shared));
    // Without a project (a shared upload) the command ends after the upload; with one, the new
    // version id is released on staging.
    if (!s.project.empty()) {
        std::int64_t release = 0;
        try {
            json::value body = json::value::object();
            body.set("versionId", json::value::string(answer.id));
            release = decodeReleaseNumber(service::requestContent(
                "POST", service::projectPath(s) + "/modules/" + service::escapeSegment(answer.slug) + "/release",
                service::encodeBody(body), s));
        } catch (const std::exception& e) {
            throw asError(e).wrap(fmt::format("published {} {}, but it was not released on staging", answer.slug,
                                              answer.version));
        }
        text += fmt::format("\ninstalled into the draft\nstaging is at version {}", release);
        result.set("release", json::value::number(release));
    }
    return cli::result{std::move(text), std::move(result)};
}

// Looks up the published version of the build's version line. Per the tests, 1.3.0 asks for "^1"
// and 0.4.2 asks for "^0.4".
void checkPublished(const config::settings& s, const pipeline::preparedModule& build) {
    const std::string& version = build.manifest.version;
    const auto local = contract::versionNumbers(version);
    const std::string line = contract::versionLine(version);
    std::string body;
    try {
        body = service::requestContent("GET",
                                       service::projectPath(s) + "/modules/" + service::escapeSegment(build.manifest.module) +
                                           "/versions/" + service::escapeSegment(line),
                                       std::nullopt, s);
    } catch (const error& e) {
        // Nothing of the line is published yet.
        if (e.classification() && e.classification()->exit == 4) return;
        throw;
    }
    resolvedVersion found = decodeResolvedVersion(body);
    // No contract to compare with, or a prerelease such as "1.3.0-dev.1", means nothing is
    // checked.
    if (found.contract.isNull() || found.module.version.find('-') != std::string::npos) return;
    // Only a strictly older release is compared; the same or a newer version passes.
    if (!(contract::versionNumbers(found.module.version) < local)) return;
    contract::lock old;
    try {
        // The published contract is re-encoded and read through the lock file's own decoder, so it
        // is checked by the same rules as a local lock file. A contract that does not decode names
        // the module and version.
        old = contract::decodeLockText(json::encode(found.contract, json::encodeOptions{false, ""}));
    } catch (const std::exception& e) {
        throw asError(e).wrap(fmt::format("the contract of {} {}", build.manifest.module, found.module.version));
    }
    contract::checkContract("the published " + found.module.version, old, build.lock);
}

}  // namespace ostrel::module
