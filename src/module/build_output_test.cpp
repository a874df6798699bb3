/*
 * Checks that lastBuildLeft keeps NAME.wasm only when it is the file rememberBuild recorded for
 * the same directory. Each case starts from an empty temporary directory, with the cache under it
 * through XDG_CACHE_HOME. It writes a 300 KB module and confirms that nothing is known of it yet.
 * It then remembers the module, applies one change to the module or to its record, and compares
 * the verdict with the expected one.
 */
#include "module/build_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace ostrel::module {
namespace {

// Byte i is seed + 7·i, wrapped to a char, so seed 'a' begins 'a', 'h', 'o'; two seeds give
// different contents at any length.
std::string bytes(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// What may have happened to NAME.wasm since the last good build, and whether the next build keeps it.
TEST(BuildOutput, OnlyTheFileTheLastGoodBuildLeftIsKept) {
    // Larger than the 64 KB tail the record digests, so the tail digest covers only the end and
    // the full digest the rest.
    const std::string good = bytes(300 * 1024, 'a');
    struct change {
        const char* name;
        std::function<void(const fs::path& wasm, const fs::path& record)> apply;
        bool kept;
    } cases[] = {
        {"untouched", [](const fs::path&, const fs::path&) {}, true},
        {"touched by the go command",
         [](const fs::path& w, const fs::path&) { fs::last_write_time(w, fs::file_time_type::clock::now()); }, true},
        {"copied back whole (another inode)",
         [&](const fs::path& w, const fs::path&) {
             // A new file with the same bytes: whether or not the inode comes back, the size and
             // full digest (or the tail) match.
             fs::remove(w);
             std::ofstream(w, std::ios::binary) << good;
         },
         true},
        {"torn: a prefix of a new link",
         [&](const fs::path& w, const fs::path&) {
             fs::remove(w);
             // Size 128 KB against the recorded 300 KB, so the size check alone rejects it.
             std::ofstream(w, std::ios::binary) << bytes(400 * 1024, 'b').substr(0, 128 * 1024);
         },
         false},
        {"torn to the old size", [&](const fs::path& w, const fs::path&) {
             fs::remove(w);
             // Same size as the good build but other bytes: the size check passes and the full
             // digest or the tail digest rejects it.
             std::ofstream(w, std::ios::binary) << bytes(400 * 1024, 'b').substr(0, good.size());
         },
         false},
        {"truncated in place", [](const fs::path& w, const fs::path&) { fs::resize_file(w, 100); }, false},
        {"its end changed in place",
         [&](const fs::path& w, const fs::path&) {
             std::fstream f(w, std::ios::in | std::ios::out | std::ios::binary);
             // Same inode and size, so the identity still matches and only the tail digest, which
             // covers these last bytes, can tell.
             f.seekp(static_cast<std::streamoff>(good.size() - 10));
             f << "XXXX";
         },
         false},
        {"record damaged", [](const fs::path&, const fs::path& r) { std::ofstream(r) << "{\"directory\": "; }, false},
        {"record missing", [](const fs::path&, const fs::path& r) { fs::remove(r); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps one case's record and module from deciding the next.
        testing::tempDir tmp;
        environment env;
        env.vars["XDG_CACHE_HOME"] = (tmp / "cache").string();
        const std::string dir = (tmp / "demo").string();
        const fs::path wasm = tmp / "demo" / "demo.wasm";
        makeDirectories(dir);
        writeFileAtomic(wasm, good);
        EXPECT_FALSE(lastBuildLeft(env, dir, wasm.string()));  // nothing remembered yet
        rememberBuild(env, dir, wasm.string());
        // ASSERT so that a case whose record was never written stops here instead of reporting its
        // change.
        ASSERT_TRUE(lastBuildLeft(env, dir, wasm.string()));
        // The only record after one rememberBuild; its name is derived from the directory, so it
        // is found by listing.
        fs::path record = *fs::directory_iterator(tmp / "cache" / "ostrel" / "build");
        c.apply(wasm, record);
        // The damaged record fails to parse and the missing one reads as absent; both give false
        // through lastBuildLeft's catch-all.
        EXPECT_EQ(lastBuildLeft(env, dir, wasm.string()), c.kept);
        // Another module's directory never vouches for this file.
        EXPECT_FALSE(lastBuildLeft(env, dir + "2", wasm.string()));
    }
}

}  // namespace
}  // namespace ostrel::module
