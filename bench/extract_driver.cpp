// Extracts an archive as a toolchain download does: the benchmark's way into module::extract.
// Usage: ostrel_extract_driver ARCHIVE DESTINATION
#include <cstdio>

#include "base/failure.h"
#include "module/archive.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ostrel_extract_driver ARCHIVE DESTINATION\n");
        return 2;
    }
    try {
        ostrel::module::extract(argv[1], argv[2]);
    } catch (const ostrel::error& e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
