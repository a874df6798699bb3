// A loopback stand-in for the place where the tool's releases are published: it serves "SHA256SUMS" and
// release files under "/cli", answers a chosen status for a path, and counts what it was asked for. And a
// silent one, which takes connections and never answers.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

class releaseServer {
public:
    releaseServer() {
        server_.Get("/cli/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            std::string name = req.matches[1];
            requests_.push_back(name);
            if (auto s = statuses_.find(name); s != statuses_.end()) {
                res.status = s->second;
                return;
            }
            if (auto m = moved_.find(name); m != moved_.end()) {
                res.set_redirect(m->second.starts_with("http") ? m->second : source() + "/" + m->second);
                res.set_content("moved elsewhere", "text/plain");
                return;
            }
            auto f = files_.find(name);
            if (f == files_.end()) {
                res.status = 404;
                return;
            }
            if (cut_.count(name)) {
                // Announces the whole length, sends half and drops the connection.
                std::string half = f->second.substr(0, f->second.size() / 2);
                res.set_content_provider(f->second.size(), "application/octet-stream",
                                         [half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset < half.size()) sink.write(half.data() + offset, half.size() - offset);
                                             return offset < half.size();
                                         });
                return;
            }
            res.set_content(f->second, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("release server: cannot bind a loopback port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~releaseServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    releaseServer(const releaseServer&) = delete;
    releaseServer& operator=(const releaseServer&) = delete;

    // The release source: the base address of "SHA256SUMS" and the release files.
    std::string source() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cli"; }

    void file(const std::string& name, std::string content) {
        std::lock_guard<std::mutex> lock(mu_);
        files_[name] = std::move(content);
    }
    // Answers this status instead of the file; 200 serves the file again.
    void status(const std::string& name, int status) {
        std::lock_guard<std::mutex> lock(mu_);
        if (status == 200)
            statuses_.erase(name);
        else
            statuses_[name] = status;
    }
    // Answers this name with a redirect (and a body of its own) to another name, or to an address.
    void move(const std::string& name, const std::string& to) {
        std::lock_guard<std::mutex> lock(mu_);
        moved_[name] = to;
    }
    // Breaks off the answer of this file halfway.
    void cut(const std::string& name) {
        std::lock_guard<std::mutex> lock(mu_);
        cut_.insert(name);
    }
    // The names asked for, in order.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> statuses_;
    std::set<std::string> cut_;
    std::map<std::string, std::string> moved_;
    std::vector<std::string> requests_;
};

// Listens on a loopback port and never accepts: a connection completes and the request is never answered.
class silentServer {
public:
    silentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("silent server: cannot listen on a loopback port");
        port_ = ntohs(addr.sin_port);
    }
    ~silentServer() { ::close(fd_); }
    silentServer(const silentServer&) = delete;
    silentServer& operator=(const silentServer&) = delete;

    std::string source() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cli"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace ostrel::testing
