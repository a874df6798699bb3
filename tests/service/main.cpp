// ostrel-test-service: the test service as a process. It binds a free loopback port, prints it on one line,
// and serves until it is killed or its standard input closes (so it never outlives the test that started it).
#include <cstdio>
#include <iostream>
#include <thread>

#include "service/test_service.h"

int main() {
    ostrel::testing::testService service;
    std::thread watcher([&service] {
        char buf[256];
        while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
        }
        service.stop();
    });
    watcher.detach();
    service.run([](int port) {
        std::cout << port << std::endl;
    });
    return 0;
}
