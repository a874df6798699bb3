// Fuzzes extraction of tar.gz and zip archives. An archive may fail with a message; what must never happen
// is anything written outside the destination, or a link left inside it that leads out.
//
// The input's own first bytes pick its form: "PK" a zip file, 1f 8b a gzip file, anything else a tar stream
// that is wrapped in gzip here, so that the fuzzer also works on tar headers directly. The hostile archives
// of tests/fixtures/archives are a good start:
//   ./build-fuzz/ostrel_archive_fuzz -max_total_time=300 corpus/ tests/fixtures/archives/

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/failure.h"
#include "base/os/files.h"
#include "module/archive.h"
#include "module/testing/archives.h"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

bool inside(const fs::path& p, const fs::path& root) {
    auto rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path box = [] {
        std::string pattern = (fs::temp_directory_path() / "ostrel-archive-fuzz-XXXXXX").string();
        if (os::makeUniqueDirectory(pattern) != 0) std::abort();
        return fs::canonical(pattern);
    }();
    std::string body(reinterpret_cast<const char*>(data), size);
    bool zip = body.starts_with("PK");
    if (!zip && !body.starts_with("\x1f\x8b")) body = testing::gzipStored(body);
    fs::path archive = box / (zip ? "a.zip" : "a.tar.gz");
    fs::path dest = box / "dest";
    std::ofstream(archive, std::ios::binary) << body;
    try {
        module::extract(archive.string(), dest.string());
    } catch (const error&) {
    }
    for (const auto& e : fs::directory_iterator(box))
        if (e.path() != archive && e.path() != dest) std::abort();  // written beside the destination
    std::error_code ec;
    if (fs::exists(dest)) {
        fs::path root = fs::canonical(dest);
        for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_symlink()) continue;
            fs::path target = fs::weakly_canonical(it->path(), ec);
            if (!ec && !inside(target, root) && target != root) std::abort();  // a link that leads out
        }
    }
    fs::remove_all(dest, ec);
    fs::remove(archive, ec);
    return 0;
}
