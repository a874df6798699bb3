// Signing in with device approval, signing out, identity, and choosing the project ostrel.json points at.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/environment.h"
#include "cli/command.h"
#include "config/settings.h"

namespace ostrel::service {

struct operatorInfo {
    std::string id, email, name;
};

struct projectSummary {
    std::string id, name, role;
};

cli::result login(bool noBrowser, std::ostream& err, const config::settings& s, environment& env);
cli::result logout(const config::settings& s, environment& env);
cli::result whoami(const config::settings& s);
std::vector<projectSummary> listProjects(const config::settings& s);
cli::result projectList(const config::settings& s);
cli::result projectUse(const std::string& nameOrID, const config::settings& s, environment& env);

// Opens an http or https URL in the platform's browser without waiting for it. Other URLs are refused:
// a link handed to the system opener could otherwise start a local program.
void openBrowser(const std::string& url, const environment& env);

// The program and arguments that open a URL on a platform ("linux", "darwin", "windows").
std::vector<std::string> browserCommand(const std::string& platform, const std::string& url);

}  // namespace ostrel::service
