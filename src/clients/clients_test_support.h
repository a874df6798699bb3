// In-process runs of client generate and server generate against the loopback test service, the release
// fixtures, and the outside checkers of generated code (tsc, go, tree-sitter's C# grammar).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/constants.h"
#include "base/files.h"
#include "base/environment.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "cli/run.h"
#include "clients/commands.h"
#include "config/settings.h"
#include "service/client.h"
#include "service/test_service.h"

namespace ostrel::clients::testsupport {

namespace fs = std::filesystem;

// The outcome of one in-process run of the command line: its exit status and all it wrote to
// standard output and standard error. json() parses standard output, so it only makes sense for a
// command that printed JSON there.
struct toolRun {
    int exit = 0;
    std::string out, err;
    json::value json() const { return json::parse(out); }
};

// Builds a table that holds only the two generate commands. Each entry starts with the notBuilt
// handler for its own name, and addCommands then gives both entries their real handlers, so the
// order of these two steps matters.
inline cli::commandTable clientsTable() {
    cli::commandTable t;
    for (const char* name : {"client generate", "server generate"})
        t.commands.push_back(cli::command{name, true, cli::notBuilt(name), -1, {}, {}, false, {}});
    addCommands(t);
    return t;
}

// Reads the whole file in binary mode, so line ends come back unchanged. A file that cannot be
// opened leaves the stream with nothing to copy and gives an empty string, not an exception.
inline std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The root of the source tree, taken from the OSTREL_SOURCE_DIR definition; fixtures, golden files
// and the npm tools are all found under it.
inline fs::path sourceDir() { return fs::path(OSTREL_SOURCE_DIR); }

// The modules of a release fixture under tests/fixtures/releases.
inline std::string releaseFixture(const std::string& name) {
    // For example, releaseFixture("shapes") reads tests/fixtures/releases/shapes.json under the
    // source root.
    return readText(sourceDir() / "tests" / "fixtures" / "releases" / (name + ".json"));
}

// A release module from a slug and its functions (and types) as JSON text.
inline std::string moduleJSON(const std::string& slug, const std::string& functions, const std::string& types = "{}",
                              const std::string& version = "1.0.0") {
    // The pieces are pasted in without escaping, so slug and version must not hold quotes, and
    // functions and types must already be JSON text. For example, moduleJSON("daily_reward", "{}")
    // gives {"slug": "daily_reward", "version": "1.0.0", "manifest": {"types": {}, "functions":
    // {}}}.
    return R"({"slug": ")" + slug + R"(", "version": ")" + version + R"(", "manifest": {"types": )" + types +
           R"(, "functions": )" + functions + "}}";
}

// Each test gets its own temporary directory with a work directory, which is the working directory
// of every run, a home directory, and a running test service. run() drives the command line
// in-process against that service.
class clientsTest : public ::testing::Test {
protected:
    // The service starts first, so its address is ready for makeEnv and useProject. Only work and
    // home are created here; the config directory is left for the code under test to create.
    void SetUp() override {
        service.start();
        work = dir / "work";
        fs::create_directories(work);
        fs::create_directories(dir / "home");
    }
    // Client connections are closed before the service stops, so none of them outlives this test's
    // service.
    void TearDown() override {
        service::closeConnections();
        service.stop();
    }

    // The environment only points at the caller's three streams, so those must outlive it. HOME
    // and XDG_CONFIG_HOME point into the temporary directory, which keeps credentials and settings
    // away from the user's own. PATH is inherited so that tools such as gofmt are found, falling
    // back to /usr/bin:/bin when it is unset.
    environment makeEnv(std::istream& in, std::ostream& out, std::ostream& err) {
        environment env;
        env.in = &in;
        env.out = &out;
        env.err = &err;
        env.vars = {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()},
                    {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}};
        // The test's vars are applied last, so they can also replace HOME, XDG_CONFIG_HOME or
        // PATH.
        for (const auto& [k, v] : vars) env.vars[k] = v;
        env.cwd = work.string();
        env.platform = "linux";
        env.defaultAddress = service.address();
        return env;
    }

    // The table is built once per process and shared by every test. Each call gives the command a
    // fresh, empty standard input, so a command that reads input sees its end at once.
    toolRun run(std::vector<std::string> args) {
        static const cli::commandTable table = clientsTable();
        std::istringstream in;
        std::ostringstream out, err;
        environment env = makeEnv(in, out, err);
        toolRun r;
        r.exit = cli::run(args, env, table);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    // Signed in with the seeded token, the seeded project selected in staging.
    void useProject(const std::string& environmentName = "staging") {
        std::istringstream in;
        std::ostringstream out, err;
        environment env = makeEnv(in, out, err);
        config::credentials creds;
        creds[service.address()] = {testing::testService::operatorEmail, testing::testService::seededTokenID,
                                    testing::testService::seededToken};
        config::writeCredentials(env, creds);
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before useProject returns.
        std::ofstream(work / "ostrel.json") << "{\"address\": \"" << service.address() << "\", \"project\": \""
                                             << testing::testService::seededProject << "\", \"environment\": \""
                                             << environmentName << "\"}\n";
    }

    // Returns the number of the new release, which the tests pass on as --release-version.
    std::int64_t publish(const std::string& modulesJSON, const std::string& environmentName = "staging") {
        return service.addRelease(testing::testService::seededProject, environmentName, modulesJSON);
    }

    // For example, with the default it gives /content/v1/projects/<seeded
    // project>/environments/staging/releases.
    std::string releasesPath(const std::string& environmentName = "staging") {
        return std::string("/content/v1/projects/") + testing::testService::seededProject + "/environments/" +
               environmentName + "/releases";
    }

    // Members are destroyed in reverse order, so the service is destroyed before the temporary
    // directory.
    testing::tempDir dir;
    testing::testService service;
    fs::path work;
    // Extra environment variables that a test sets before calling run; makeEnv lays them over its
    // defaults.
    std::map<std::string, std::string> vars;
};

// The outside checkers: a command line run in a directory, with its combined output for the failure message.
struct checkRun {
    int exit = 0;
    // Standard output followed by standard error, so how the two were interleaved is lost.
    std::string output;
};

// The checker starts from this process's own environment, not from the test's, and extraEnv
// overrides single entries of it. Its input is null, so a checker that waits for input sees its
// end at once.
inline checkRun runChecker(const std::string& program, const std::vector<std::string>& args, const fs::path& directory,
                           std::map<std::string, std::string> extraEnv = {}) {
    processSpec spec;
    spec.program = program;
    spec.args = args;
    spec.dir = directory.string();
    spec.env = environment::process().vars;
    for (const auto& [k, v] : extraEnv) spec.env[k] = v;
    spec.nullInput = true;
    spec.out = outputSink::capture();
    spec.err = outputSink::capture();
    processResult r = runProcess(spec);
    return {r.exitCode, r.out + r.err};
}

// tests/npm/node_modules, installed from the pinned lock the first time a test needs it.
inline fs::path npmTools() {
    // The lambda runs once per process, on the first call. If the install fails, the exception
    // leaves the static uninitialized, so the next call tries the install again.
    static const fs::path modules = [] {
        fs::path npm = sourceDir() / "tests" / "npm";
        // Runs the tests/npm/install script with no arguments, inside tests/npm.
        checkRun r = runChecker((npm / "install").string(), {}, npm);
        if (r.exit != 0) throw std::runtime_error("tests/npm/install failed:\n" + r.output);
        return npm / "node_modules";
    }();
    return modules;
}

// What the generated files use of the two runtime packages, and nothing more.
inline const char* const runtimeDeclarations = R"(declare module '@ostrel/sdk' {
  export interface Options { address?: string; }
  export interface QueryOptions { signal?: AbortSignal; }
  export interface MutationOptions { signal?: AbortSignal; idempotencyKey?: string; }
  export interface Amount { currency: string; value: number; }
  export interface Window { start: string; end: string; }
  export interface RegenRule { max: number; every: string; }
  export interface RegenState { value: number; at: string; }
  export class Session {
    static signInDevice(key: string, deviceId: string, options?: Options): Promise<Session>;
    query<T>(module: string, fn: string, input: unknown, options?: QueryOptions): Promise<T>;
    mutation<T>(module: string, fn: string, input: unknown, options?: MutationOptions): Promise<T>;
  }
}

declare module '@ostrel/server' {
  export interface Options { address?: string; secret?: string; }
  export interface QueryOptions { signal?: AbortSignal; }
  export interface MutationOptions { signal?: AbortSignal; idempotencyKey?: string; }
  export interface Amount { currency: string; value: number; }
  export interface Window { start: string; end: string; }
  export interface RegenRule { max: number; every: string; }
  export interface RegenState { value: number; at: string; }
  export class Server {
    constructor(options: Options);
    query<T>(module: string, fn: string, playerId: string, input: unknown, options?: QueryOptions): Promise<T>;
    mutation<T>(module: string, fn: string, playerId: string, input: unknown, options?: MutationOptions): Promise<T>;
  }
}
)";

// The server runtime as the generated code uses it, and nothing more.
inline const char* const serverStandIn = R"(package server

import "context"

type Options struct {
	Address string
}

type Client struct {
	options Options
}

func New(options Options) *Client { return &Client{options: options} }

type MutationOptions struct {
	IdempotencyKey string
}

type Amount struct {
	Currency string `json:"currency"`
	Value    int64  `json:"value"`
}

type Window struct {
	Start string `json:"start"`
	End   string `json:"end"`
}

type RegenRule struct {
	Max   int64  `json:"max"`
	Every string `json:"every"`
}

type RegenState struct {
	Value int64  `json:"value"`
	At    string `json:"at"`
}

func Query[T any](ctx context.Context, c *Client, module, function, playerID string, input any) (T, error) {
	var zero T
	return zero, nil
}

func Mutation[T any](ctx context.Context, c *Client, module, function, playerID string, input any, options *MutationOptions) (T, error) {
	var zero T
	return zero, nil
}
)";

// A game server module with the stand-in runtime beside it, replaced in by its module path.
class goServerTest : public clientsTest {
protected:
    // A game server module with the stand-in runtime beside it, replaced in by its module path.
    void SetUp() override {
        // The base SetUp runs first so that work exists. go.mod requires the server module at
        // v0.0.0 and replaces it with ./runtime, so the generated code's import resolves to the
        // runtime package written below without any download. useProject comes last, once the
        // files are in place.
        clientsTest::SetUp();
        fs::create_directories(work / "runtime");
        std::ofstream(work / "go.mod") << "module example/game\n\ngo 1.21\n\nrequire " << serverModulePath
                                       << " v0.0.0\n\nreplace " << serverModulePath << " => ./runtime\n";
        std::ofstream(work / "runtime" / "go.mod") << "module " << serverModulePath << "\n\ngo 1.21\n";
        std::ofstream(work / "runtime" / "server.go") << serverStandIn;
        useProject();
    }

    // GOTOOLCHAIN=local keeps the installed go from switching toolchains, and -mod=mod lets it
    // update go.mod and go.sum as it needs. GOWORK=off ignores any workspace file above the work
    // directory, and GOPROXY=off forbids fetching modules, so every import must resolve locally.
    testsupport::checkRun go(const std::vector<std::string>& args) {
        return testsupport::runChecker("go", args, work,
                                       {{"GOTOOLCHAIN", "local"}, {"GOFLAGS", "-mod=mod"}, {"GOWORK", "off"},
                                        {"GOPROXY", "off"}});
    }
};

}  // namespace ostrel::clients::testsupport
