// The test service as a child process for black-box tests: started on a free loopback port, controlled
// through its /_test/ endpoints, and stopped (its input closed, then killed) when the object goes away.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::os {
struct child;
}

namespace ostrel::testing {

class serviceProcess {
public:
    serviceProcess();
    ~serviceProcess();
    serviceProcess(const serviceProcess&) = delete;
    serviceProcess& operator=(const serviceProcess&) = delete;

    int port() const { return port_; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Every recorded request: objects with method, target, path, query, headers, body.
    nlohmann::json requests();
    void clearRequests();
    // The next request to path gets this answer.
    void answerNext(const std::string& path, int status, const std::string& body, const std::string& method = "");
    void addCall(const std::string& project, const std::string& environment, const nlohmann::json& call);
    // Publishes a release with these modules ({"slug", "version", "manifest"}); returns its version.
    std::int64_t addRelease(const std::string& project, const std::string& environment, const nlohmann::json& modules);

    // Adds a module version without an upload ({"slug", "version", "dev"?, "shared"?, "project"?, "manifest"?,
    // "contract"?, "samples"?}); returns its id.
    std::string addModuleVersion(const nlohmann::json& version);
    // Every module upload: [{"target", "status", "parts": [{"name", "filename", "contentType", "size", "text"}]}].
    nlohmann::json uploads();
    // The draft's installed modules of a project: [{"slug", "versionId", "version"}].
    nlohmann::json installed(const std::string& project);
    // Adds a draft row as it is, without any check; returns its id.
    std::string addRow(const std::string& project, const std::string& module, const std::string& catalog,
                       const nlohmann::json& body);

private:
    nlohmann::json control(const std::string& method, const std::string& path, const std::string& body);

    std::unique_ptr<os::child> child_;  // its input is closed, then it is killed, when the object goes
    int port_ = 0;
};

// The value of a header in a recorded request (case-insensitive); empty when absent.
std::string headerOf(const nlohmann::json& request, const std::string& name);

}  // namespace ostrel::testing
