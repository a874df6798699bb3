/*
 * Starts the test service as a child process, learns its loopback port from the first line the
 * child prints, and then drives it over HTTP on that port. Every helper goes through control,
 * which opens a new client for each call, throws unless the answer is 200, and parses the body as
 * JSON. The typed helpers pack their arguments into one JSON object and return one field of the
 * answer. The child is stopped by closing its input, killing it and waiting for it, both after a
 * failed start and in the destructor.
 */
#include "support/test_service_process.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "base/os/process.h"
#include "base/os/system.h"

namespace ostrel::testing {

serviceProcess::serviceProcess() : child_(std::make_unique<os::child>()) {
    os::childSpec spec;
    spec.program = OSTREL_TEST_SERVICE;
    spec.args = {OSTREL_TEST_SERVICE};
    // The child inherits this process's whole environment as NAME=value entries.
    for (const auto& [name, value] : os::environmentVariables()) spec.env.push_back(name + "=" + value);
    spec.in = os::stream::pipe;
    spec.out = os::stream::pipe;
    if (os::spawn(spec, *child_) != 0) throw std::runtime_error("cannot start the test service");
    std::string line;
    char c;
    while (child_->out.read(&c, 1) == 1 && c != '\n') line += c;
    child_->out.close();
    // atoi gives 0 for text that is not a number, so an empty or garbled line takes the failure
    // branch below; "41873" gives port 41873.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        child_->in.close();
        os::kill(*child_);
        os::wait(*child_);
        child_.reset();
        throw std::runtime_error("the test service printed no port");
    }
}

serviceProcess::~serviceProcess() {
    if (!child_) return;
    child_->in.close();
    os::kill(*child_);
    os::wait(*child_);
}

nlohmann::json serviceProcess::control(const std::string& method, const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    // Only "GET" is sent as a GET; any other method string posts the body as JSON.
    auto res = method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "application/json");
    // No answer at all, such as a refused connection, or any status other than 200 throws with the
    // path in the message.
    if (!res || res->status != 200) throw std::runtime_error("test service control " + path + " failed");
    return nlohmann::json::parse(res->body);
}

std::int64_t serviceProcess::addRelease(const std::string& project, const std::string& environment,
                                        const nlohmann::json& modules) {
    // The answer's "version" field is the result; if it is missing or not a number, the JSON
    // conversion throws.
    return control("POST", "/_test/releases",
                   nlohmann::json{{"project", project}, {"environment", environment}, {"modules", modules}}.dump())["version"];
}

std::string serviceProcess::addModuleVersion(const nlohmann::json& version) {
    return control("POST", "/_test/module-versions", version.dump())["id"];
}

nlohmann::json serviceProcess::uploads() { return control("GET", "/_test/uploads", ""); }

nlohmann::json serviceProcess::installed(const std::string& project) {
    return control("GET", "/_test/projects/" + project + "/installed", "");
}

std::string serviceProcess::addRow(const std::string& project, const std::string& module, const std::string& catalog,
                                   const nlohmann::json& body) {
    return control("POST", "/_test/rows",
                   nlohmann::json{{"project", project}, {"module", module}, {"catalog", catalog}, {"body", body}}.dump())["id"];
}

nlohmann::json serviceProcess::requests() { return control("GET", "/_test/requests", ""); }
void serviceProcess::clearRequests() { control("POST", "/_test/requests/clear", "{}"); }

void serviceProcess::answerNext(const std::string& path, int status, const std::string& body, const std::string& method) {
    control("POST", "/_test/answer",
            nlohmann::json{{"path", path}, {"status", status}, {"body", body}, {"method", method}}.dump());
}

void serviceProcess::addCall(const std::string& project, const std::string& environment, const nlohmann::json& call) {
    control("POST", "/_test/calls", nlohmann::json{{"project", project}, {"environment", environment}, {"call", call}}.dump());
}

// Headers are recorded as [name, value] pairs; the first pair whose name matches ignoring ASCII
// case wins, so "authorization" finds "Authorization".
std::string headerOf(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (std::ranges::equal(h[0].get<std::string>(), name, [](unsigned char a, unsigned char b) {
                return std::tolower(a) == std::tolower(b);
            }))
            return h[1];
    // An empty string when no recorded header has the name.
    return {};
}

}  // namespace ostrel::testing
