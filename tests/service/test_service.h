// A stand-in for the hosted service, for tests only: it serves the content API, the call log and the skill
// text on a loopback port with in-memory state good enough for real flows, records every request, and can
// be told to answer the next request to a path with a given status and body.
//
// Besides the C++ interface, the same controls are served under /_test/ for tests that run the service as
// a separate process (tests/service/main.cpp):
//   GET  /_test/requests             every recorded request (method, path, target, query, headers, body)
//   POST /_test/requests/clear       forgets the recorded requests
//   POST /_test/answer               {"path", "method"?, "status", "body", "contentType"?}: the next request
//                                    to path (the raw path as sent, without the query) gets this answer
//   POST /_test/calls                {"project", "environment", "call"}: adds a call to the call log
//   POST /_test/releases             {"project", "environment", "modules"}: publishes a release with these
//                                    modules (slug, version, manifest) as they are, answers {"version"}
//   POST /_test/projects             {"name"}: adds a project for the seeded operator, answers {"id"}
//   POST /_test/skill                the body becomes the skill text
//   POST /_test/module-versions      {"slug", "version", "dev"?, "shared"? (true), "project"? (the owner of a
//                                    version that is not shared), "manifest"?, "contract"?, "samples"?}: adds a
//                                    module version as it is, without an upload; the manifest gets "module"
//                                    and "version" when it has neither; answers {"id"}
//   GET  /_test/uploads              every module upload, accepted or refused, oldest first: [{"target",
//                                    "status", "parts": [{"name", "filename", "contentType", "size", "text"}]}];
//                                    "text" is the content of a field, and of a file the first 4 bytes in hex
//   GET  /_test/projects/{id}/installed   the draft's installed modules: [{"slug", "versionId", "version"}]
//   POST /_test/rows                 {"project", "module", "catalog", "body"}: adds a draft row without any
//                                    check (duplicate keys, missing members), answers {"id"}
//
// Module versions are visible to a project when they are shared or its own. Ranges ("^1.2", "~1.2", "1.2.3",
// "1.2.3-dev.2", "*") pick the highest release that fits, else the highest dev build that fits by its base
// version. Installing a version (PUT and the release of a module) installs what its manifest "requires" too,
// and refuses with 409 requires_conflict, changing nothing, when a range cannot be met.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

struct recordedRequest {
    std::string method;
    std::string target;  // as sent: path and query, escapes intact
    std::string path;    // the raw path without the query
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;
    int remotePort = 0;  // the client's port: equal for requests on one connection

    // The value of a header (case-insensitive name); empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    std::string param(const std::string& name) const;
    bool hasParam(const std::string& name) const;
};

// One part of a multipart upload, as received.
struct uploadPart {
    std::string name, filename, contentType, content;
};

// A module upload (POST .../modules/versions or /content/v1/modules) and the status it was answered with.
struct recordedUpload {
    std::string target;
    int status = 0;
    std::vector<uploadPart> parts;  // in the order sent
};

struct scriptedAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

class testService {
public:
    // The personal access token the seeded operator holds from the start, its id, and the seeded project.
    static constexpr const char* seededToken = "test-token";
    static constexpr const char* seededTokenID = "tok_seed";
    static constexpr const char* seededProject = "prj_demo";
    static constexpr const char* seededProjectName = "Demo";
    static constexpr const char* operatorEmail = "dev@example.com";

    testService();
    ~testService();
    testService(const testService&) = delete;
    testService& operator=(const testService&) = delete;

    // Binds 127.0.0.1 on a free port and serves on a background thread; returns the port.
    int start();
    // Serves on the calling thread until stop() (for the stand-alone program); `ready` gets the port first.
    void run(const std::function<void(int)>& ready);
    void stop();
    int port() const;
    std::string address() const;  // http://127.0.0.1:<port>

    std::vector<recordedRequest> requests() const;
    // The recorded requests to one raw path (and method, when given).
    std::vector<recordedRequest> requestsTo(const std::string& path, const std::string& method = "") const;
    void clearRequests();
    void answerNext(const std::string& path, scriptedAnswer answer, const std::string& method = "");

    // Appends a call (a JSON object text) to the call log of a project's environment.
    void addCall(const std::string& project, const std::string& environment, const std::string& callJSON);
    std::string addProject(const std::string& name);
    // Publishes the next release of a project's environment with the given modules (a JSON array of
    // {"slug", "version", "manifest"}), taken as they are; returns its version.
    std::int64_t addRelease(const std::string& project, const std::string& environment, const std::string& modulesJSON);
    // Adds a module version without an upload: a JSON object as for POST /_test/module-versions; returns its id.
    std::string addModuleVersion(const std::string& versionJSON);
    std::vector<recordedUpload> uploads() const;
    // The draft's installed modules of a project: slug -> version.
    std::map<std::string, std::string> installed(const std::string& project) const;
    // Adds a row to a draft catalog as it is (no key or schema check); returns its id.
    std::string addRow(const std::string& project, const std::string& module, const std::string& catalog,
                       const std::string& bodyJSON);
    void setSkill(std::string text);
    // How many polls a device code needs before it is approved (2: the second poll gets the token).
    void setApprovalPoll(int n);
    // The bytes of the last uploaded image (multipart bodies are not kept in the recorded requests).
    std::string lastUpload() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace ostrel::testing
