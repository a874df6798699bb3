// `ostrel module publish`: build, upload the WebAssembly file with the built manifest, the samples and the
// contract, keep the released contract in ostrel.lock.json, and put the version into the project's draft and
// the next release of staging.
#pragma once

#include <string>

#include "cli/command.h"
#include "config/settings.h"
#include "module/generate.h"
#include "module/workspace.h"

namespace ostrel::module {

struct publishOptions {
    bool allowBreaking = false;
    std::string compiler = "tinygo";
    bool shared = false;
    bool release = false;
};

// Where the upload goes, once the settings allow it: "/content/v1/modules" for a shared module (signed in),
// else the project's module versions (a project selected); "?dev=true" without release. A project on another
// environment than staging is a usage failure. Checked before anything is built.
std::string uploadPath(const config::settings& s, const publishOptions& options);

// Builds the module in directory (prepared already), uploads it and, with a project, releases it on staging.
// Gives the text and {"module", "version", "shared", "release"?}. A later step that fails leaves the earlier
// ones done and says which.
cli::result publish(environment& env, const std::string& directory, const preparedModule& workspace,
                    const publishOptions& options, const config::settings& s);

// Before the first release from a directory without a lock: compares the build's contract with the newest
// published release of its line when that one is older, with the lock's rules. Nothing published in the line
// (a not-found answer) passes.
void checkPublished(const config::settings& s, const pipeline::preparedModule& build);

}  // namespace ostrel::module
