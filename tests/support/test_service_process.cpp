#include "support/test_service_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <strings.h>

extern char** environ;

namespace ostrel::testing {

serviceProcess::serviceProcess() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(OSTREL_TEST_SERVICE), nullptr};
    int rc = posix_spawn(&pid_, OSTREL_TEST_SERVICE, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error("cannot start the test service");
    }
    input_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        close(input_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the test service printed no port");
    }
}

serviceProcess::~serviceProcess() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

nlohmann::json serviceProcess::control(const std::string& method, const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    auto res = method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "application/json");
    if (!res || res->status != 200) throw std::runtime_error("test service control " + path + " failed");
    return nlohmann::json::parse(res->body);
}

std::int64_t serviceProcess::addRelease(const std::string& project, const std::string& environment,
                                        const nlohmann::json& modules) {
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

std::string headerOf(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    return {};
}

}  // namespace ostrel::testing
