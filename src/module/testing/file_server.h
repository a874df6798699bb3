// A loopback file server for download tests: serves bytes by path on 127.0.0.1 for its lifetime, follows
// a table of redirects and counts the requests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/client.h"

namespace ostrel::testing {

struct fileServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> redirects;
    bool chunked = false;
    std::chrono::milliseconds delay{0};
    std::atomic<int> requests{0};

    fileServer() {
        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            requests++;
            std::this_thread::sleep_for(delay);
            std::lock_guard<std::mutex> lock(mu);
            if (auto r = redirects.find(req.path); r != redirects.end()) {
                res.status = 302;
                res.set_header("Location", r->second);
                return;
            }
            auto f = files.find(req.path);
            if (f == files.end()) {
                res.status = 404;
                res.set_content("not here", "text/plain");
                return;
            }
            if (!chunked) {
                res.set_content(f->second, "application/octet-stream");
                return;
            }
            auto body = std::make_shared<std::string>(f->second);
            res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                if (offset < body->size()) {
                    sink.write(body->data() + offset, std::min<size_t>(4096, body->size() - offset));
                } else {
                    sink.done();
                }
                return true;
            });
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // stop() before the loop runs would be lost, and the thread would never end.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~fileServer() {
        service::closeConnections();  // else the server waits for the kept-alive connection to time out
        server.stop();
        thread.join();
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }
    void serve(const std::string& path, std::string bytes) {
        std::lock_guard<std::mutex> lock(mu);
        files[path] = std::move(bytes);
    }
};

}  // namespace ostrel::testing
