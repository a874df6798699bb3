/*
 * Checks SHA-256 against known digests and against split updates. It also checks save's copy and
 * mismatch message, save's error for a missing directory, and environment's choice of cache
 * directory.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/environment.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace ostrel {
namespace {

TEST(Digest, KnownValues) {
    // Values from sha256sum.
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.hex(), sha256Hex("abc"));
}

// The 200003-byte body takes four of save's 64 KiB reads, so both the copy and the hash cross
// chunk boundaries. The mismatch message gives the real digest first, then the 64 expected zeros.
TEST(Digest, SaveChecksTheDigestAndKeepsTheBytes) {
    testing::tempDir dir;
    std::string body(200000, 'x');
    body += "end";
    std::istringstream good(body);
    save(dir / "a.tar.gz", good, sha256Hex(body));
    EXPECT_EQ(readFile(dir / "a.tar.gz"), body);

    std::istringstream bad(body);
    std::string want(64, '0');
    try {
        save(dir / "b.tar.gz", bad, want);
        FAIL() << "mismatch accepted";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "SHA-256 mismatch: got " + sha256Hex(body) + ", want " + want);
    }
}

// The parent directory does not exist, so hashedFile's constructor fails at open, and the message
// names the "create" step and the path.
TEST(Digest, SaveIntoMissingDirectoryNamesTheStep) {
    testing::tempDir dir;
    std::istringstream in("x");
    try {
        save(dir / "no" / "file", in, sha256Hex("x"));
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "create " + (dir / "no" / "file").string() + ": no such file or directory");
    }
}

// On linux with only HOME set, the cache is under HOME/.cache. A set XDG_CACHE_HOME wins over
// HOME. With neither set, userCacheDir throws.
TEST(Environment, CacheDirectoryIsUnderTheUserCache) {
    environment env;
    env.platform = "linux";
    env.set("HOME", "/home/u");
    EXPECT_EQ(env.cacheDirectory(), "/home/u/.cache/ostrel");
    env.set("XDG_CACHE_HOME", "/c");
    EXPECT_EQ(env.cacheDirectory(), "/c/ostrel");
    env.unset("HOME");
    env.unset("XDG_CACHE_HOME");
    EXPECT_THROW(env.cacheDirectory(), error);
}

}  // namespace
}  // namespace ostrel
