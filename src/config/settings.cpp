/*
 * Works out the command line's settings for one run, and reads and writes the files behind them.
 * resolve takes the address, project and environment from the flag, then the environment variable
 * where one exists, then the nearest ostrel.json, then a default. It takes the token from
 * OSTREL_TOKEN, or else from the credentials file keyed by the resolved address. signedIn and
 * withProject guard the commands that need a token or a project. The project file and the
 * credentials file are JSON, each written atomically with its own permissions.
 */
#include "config/settings.h"

#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "base/os/path_text.h"

namespace ostrel::config {

namespace fs = std::filesystem;

// A stored token that failed its check is reported in preference to the plain not-signed-in
// failure, since its message names the file and address.
void settings::signedIn() const {
    if (token.empty() && !keptTokenProblem.empty())
        throw error(fmt::format("{}; ostrel login replaces it", keptTokenProblem));
    if (token.empty())
        throw failureError(3, "not_signed_in",
                           fmt::format("not signed in to {}, run ostrel login or set {}", address, "OSTREL_TOKEN"));
}

void settings::withProject() const {
    // The token is checked first, so a run missing both reports the sign-in.
    signedIn();
    if (project.empty()) throw usageError("no project: run ostrel project use <name> or pass --project");
}

std::string normalizeAddress(std::string address) {
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

void checkToken(std::string_view token) {
    for (char c : token)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw error("the token holds a control character, which no token has; it is not used");
}

namespace {

const std::string& firstNonEmpty(std::initializer_list<const std::string*> values) {
    // The static empty string keeps the returned reference valid when every value is empty. The
    // pointed-to strings must outlive the returned reference.
    static const std::string empty;
    for (const std::string* v : values)
        if (!v->empty()) return *v;
    return empty;
}

fs::path workingDirectory(const environment& env) {
    // An empty cwd means the working directory could not be read, and its error, if recorded, is
    // reported.
    if (env.cwd.empty()) throw error("working directory: " + (env.cwdError.empty() ? std::string("unknown") : env.cwdError));
    return os::pathFromUtf8(env.cwd);
}

}  // namespace

settings resolve(const environment& env, const std::string& addressFlag, const std::string& projectFlag,
                 const std::string& environmentFlag) {
    // The project file is read even when flags cover every setting, so a malformed ostrel.json
    // fails every run.
    projectConfig file = findProjectConfig(env);
    settings s;
    std::string urlVar = env.get("OSTREL_URL");
    std::string fallback = env.defaultAddress;
    // For example, with no flag and no OSTREL_URL, a file address of h/ resolves to h.
    s.address = normalizeAddress(firstNonEmpty({&addressFlag, &urlVar, &file.address, &fallback}));
    s.token = env.get("OSTREL_TOKEN");
    // A bad OSTREL_TOKEN fails the run at once; unlike a stored token, nothing can replace it from
    // within the program.
    if (!s.token.empty()) {
        try {
            checkToken(s.token);
        } catch (const error& e) {
            throw e.wrap("OSTREL_TOKEN");
        }
    } else {
        credentials creds = readCredentials(env);
        // Credentials are looked up by the normalized address, so they must be keyed in that form.
        if (auto it = creds.find(s.address); it != creds.end()) {
            // A broken kept token fails the commands that need it, not the sign-in that replaces it.
            try {
                checkToken(it->second.token);
                s.token = it->second.token;
            } catch (const error& e) {
                // Only the message is kept, and signedIn raises it later for the commands that
                // need a token.
                s.keptTokenProblem =
                    e.wrap(fmt::format("{}: the credential of {}", credentialsPath(env), s.address)).message();
            }
        }
    }
    s.project = firstNonEmpty({&projectFlag, &file.project});
    static const std::string staging = "staging";
    // The environment defaults to staging, and only staging or prod is accepted from any source.
    s.environment = firstNonEmpty({&environmentFlag, &file.environment, &staging});
    if (s.environment != "staging" && s.environment != "prod")
        throw usageError("unknown environment {}, want staging or prod", quote(s.environment));
    // configPath stays empty when no ostrel.json was found.
    s.configPath = file.path;
    return s;
}

projectConfig findProjectConfig(const environment& env) {
    fs::path dir = workingDirectory(env);
    // The nearest ostrel.json from the working directory upward wins, even if a further one also
    // exists.
    while (true) {
        fs::path candidate = dir / "ostrel.json";
        if (auto data = readFileIfExists(candidate)) {
            projectConfig c;
            try {
                json::value v = json::parse(*data);
                json::objectReader r(v, "main.projectConfig", false);
                r.read("address", c.address);
                r.read("project", c.project);
                r.read("environment", c.environment);
                r.finish();
            } catch (const error& e) {
                throw e.wrap(os::utf8Text(candidate));
            }
            c.path = os::utf8Text(candidate);
            return c;
        }
        fs::path parent = dir.parent_path();
        // At the root the parent equals the directory itself, so the search ends with every field
        // empty.
        if (parent == dir || parent.empty()) return {};
        dir = parent;
    }
}

// An existing config path is reused. Otherwise the file goes beside the nearest .git found upward,
// and failing that into the working directory.
std::string projectConfigPath(const environment& env, const std::string& configPath) {
    if (!configPath.empty()) return configPath;
    fs::path cwd = workingDirectory(env);
    for (fs::path dir = cwd;;) {
        if (pathExists(dir / ".git")) return os::utf8Text(dir / "ostrel.json");
        fs::path parent = dir.parent_path();
        if (parent == dir || parent.empty()) break;
        dir = parent;
    }
    return os::utf8Text(cwd / "ostrel.json");
}

void writeProjectConfig(const std::string& path, const std::string& address, const std::string& project,
                        const std::string& environmentName) {
    json::value v = json::value::object();
    v.set("address", json::value::string(address));
    v.set("project", json::value::string(project));
    v.set("environment", json::value::string(environmentName));
    // The project file is written with 0644 permissions, readable by everyone.
    writeFileAtomic(os::pathFromUtf8(path), json::encodeFile(v), fs::perms(0644));
}

std::string credentialsPath(const environment& env) {
    std::string dir;
    try {
        dir = env.userConfigDir();
    } catch (const error& e) {
        throw e.wrap("user configuration directory");
    }
    return os::utf8Text(os::pathFromUtf8(dir) / "ostrel" / "credentials.json");
}

credentials readCredentials(const environment& env) {
    std::string path = credentialsPath(env);
    auto data = readFileIfExists(os::pathFromUtf8(path));
    credentials creds;
    // A missing credentials file is the same as having no credentials.
    if (!data) return creds;
    try {
        json::value v = json::parse(*data);
        // A JSON null is accepted and gives an empty set; any other non-object is refused.
        if (!v.isObject() && !v.isNull())
            throw errorf("json: cannot unmarshal {} into Go value of type map[string]main.credential", v.kindName());
        for (const auto& m : v.members()) {
            credential c;
            json::objectReader r(m.val, "main.credential", false);
            r.read("email", c.email);
            r.read("tokenId", c.tokenId);
            r.read("token", c.token);
            r.finish();
            creds[m.key] = c;
        }
    } catch (const error& e) {
        throw e.wrap(path);
    }
    return creds;
}

void writeCredentials(const environment& env, const credentials& creds) {
    // Every token is checked before anything is written, so one bad token leaves the existing file
    // untouched.
    for (const auto& [address, c] : creds) checkToken(c.token);
    fs::path path = os::pathFromUtf8(credentialsPath(env));
    // The directory is 0700 and the file 0600 because the file holds tokens.
    makeDirectories(path.parent_path(), fs::perms(0700));
    json::value v = json::value::map();
    for (const auto& [address, c] : creds) {
        json::value entry = json::value::object();
        entry.set("email", json::value::string(c.email));
        entry.set("tokenId", json::value::string(c.tokenId));
        entry.set("token", json::value::string(c.token));
        v.set(address, std::move(entry));
    }
    writeFileAtomic(path, json::encodeFile(v), fs::perms(0600), existingMode::replace);
}

}  // namespace ostrel::config
