// The address, token, project and environment a command works against, the project file ostrel.json and
// the credentials file that keeps one personal access token per service address.
#pragma once

#include <map>
#include <string>

#include "base/environment.h"
#include "base/json.h"

namespace ostrel::config {

struct settings {
    std::string address;      // without trailing slashes
    std::string token;        // empty when not signed in
    std::string project;      // empty when none is selected
    std::string environment;  // "staging" or "prod"
    std::string configPath;   // the project file read; empty when none was found
    // Why the token kept for the address is not used (it cannot be sent); the token is then empty.
    std::string keptTokenProblem;

    // Exit 3 "not_signed_in" without a token; a kept token that cannot be used is that failure instead.
    void signedIn() const;
    // signedIn, then a usage error without a project.
    void withProject() const;
};

struct projectConfig {
    std::string address;
    std::string project;
    std::string environment;
    std::string path;  // where it was read; empty when no file was found
};

struct credential {
    std::string email;
    std::string tokenId;
    std::string token;
};

using credentials = std::map<std::string, credential>;

std::string normalizeAddress(std::string address);

// Fails when a token holds a control character: such a token could add lines to a request's headers, and no
// token the service issues has one. Callers name where the token came from.
void checkToken(std::string_view token);

settings resolve(const environment& env, const std::string& addressFlag, const std::string& projectFlag,
                 const std::string& environmentFlag);

// The nearest ostrel.json from the working directory up; all empty when there is none.
projectConfig findProjectConfig(const environment& env);
// Where `project use` writes ostrel.json: the file that was read, else the root of the git work tree,
// else the working directory.
std::string projectConfigPath(const environment& env, const std::string& configPath);
void writeProjectConfig(const std::string& path, const std::string& address, const std::string& project,
                        const std::string& environmentName);

std::string credentialsPath(const environment& env);
credentials readCredentials(const environment& env);
// Replaces the credentials file atomically, readable by the owner only.
void writeCredentials(const environment& env, const credentials& creds);

}  // namespace ostrel::config
