// Which certificates an HTTPS request trusts, seen from outside: a stand-in certificate authority placed at
// each place the tool looks for the system's trust anchors, inside a private mount namespace whose /etc
// holds nothing else of the kind, and a loopback HTTPS release source whose certificate that authority
// signed. Runs where unprivileged namespaces and the openssl command are available, and skips otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "support/process_helpers.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

#if defined(__aarch64__)
const std::string arch = "arm64";
#else
const std::string arch = "amd64";
#endif

// Replaces /etc with a tmpfs whose entries lead to the real ones, except ssl and pki, then places the
// stand-in authority as the case asks and runs the tool.
const char* namespaceScript = R"SH(set -e
mount --bind /etc "$REAL_ETC"
mount -t tmpfs none /etc
for e in "$REAL_ETC"/* "$REAL_ETC"/.[!.]*; do
  [ -e "$e" ] || [ -L "$e" ] || continue
  case "${e##*/}" in ssl|pki) continue ;; esac
  ln -s "$e" "/etc/${e##*/}"
done
if [ -n "$PLACE" ]; then
  mkdir -p "$(dirname "$PLACE")"
  cp "$CA_FILE" "$PLACE"
fi
exec "$@"
)SH";

runOutput run(const processSpec& spec) {
    processResult r = runProcess(spec);
    return {r.exitCode, r.out, r.err};
}

class TrustE2E : public ::testing::Test {
protected:
    tempDir dir;
    std::string openssl, unshare;
    std::unique_ptr<lineProcess> server;
    std::string source;
    std::string hash;

    runOutput tool(const std::string& program, const std::vector<std::string>& args) {
        processSpec spec;
        spec.program = program;
        spec.args = args;
        spec.dir = dir.path().string();
        spec.env = cleanEnvironment(dir / "home");
        spec.input = std::string();
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        return run(spec);
    }
    void must(const std::vector<std::string>& args) {
        auto r = tool(openssl, args);
        ASSERT_EQ(r.code, 0) << r.err;
    }

    void SetUp() override {
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        openssl = lookPath("openssl", path);
        unshare = lookPath("unshare", path);
        if (openssl.empty() || unshare.empty()) GTEST_SKIP() << "needs the openssl and unshare commands";
        if (tool(unshare, {"-rm", "--", "mount", "-t", "tmpfs", "none", dir.path().string()}).code != 0)
            GTEST_SKIP() << "unprivileged user and mount namespaces are not available here";
        const std::string d = dir.path().string() + "/";
        auto ec = [&](const std::string& name) {
            return std::vector<std::string>{"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                            "-keyout", d + name + ".key", "-days", "2"};
        };
        for (std::string ca : {"ca", "other-ca"}) {
            auto args = ec(ca);
            args.insert(args.begin() + 1, "-x509");
            args.insert(args.end(), {"-out", d + ca + ".pem", "-subj", "/CN=stand-in " + ca});
            must(args);
        }
        auto csr = ec("server");
        csr.insert(csr.end(), {"-out", d + "server.csr", "-subj", "/CN=127.0.0.1"});
        must(csr);
        writeFileAtomic(dir / "ext", "subjectAltName=IP:127.0.0.1\n");
        must({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
              "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "ext"});
        auto h = tool(openssl, {"x509", "-hash", "-noout", "-in", d + "ca.pem"});
        ASSERT_EQ(h.code, 0);
        hash = h.out.substr(0, h.out.find('\n'));

        // The release source lists only the running version, so `update` succeeds once it is reached.
        fs::create_directories(dir / "www/cli");
        writeFileAtomic(dir / "www/cli/SHA256SUMS", std::string(64, 'a') + "  ostrel-1.9.0-linux-" + arch + "\n");
        processSpec spec;
        spec.program = openssl;
        spec.args = {"s_server", "-accept", "127.0.0.1:0", "-cert", d + "server.pem", "-key",
                     d + "server.key", "-WWW"};
        spec.dir = (dir / "www").string();
        server = std::make_unique<lineProcess>(spec);
        while (auto line = server->readLine()) {
            if (line->starts_with("ACCEPT ")) {
                source = "https://" + line->substr(7) + "/cli";
                break;
            }
        }
        ASSERT_FALSE(source.empty()) << server->errorOutput();
        fs::create_directories(dir / "real-etc");
        fs::create_directories(dir / "home");
    }

    // Runs `update` of a release build in the namespace, with the authority at place (none when empty).
    runOutput update(const std::string& place, std::map<std::string, std::string> extra = {},
                     const std::string& ca = "ca.pem") {
        processSpec spec;
        spec.program = unshare;
        spec.args = {"-rm", "--", "sh", "-c", namespaceScript, "sh", OSTREL_RELEASE_BINARY, "update"};
        spec.dir = dir.path().string();
        spec.env = cleanEnvironment(dir / "home");
        spec.env["OSTREL_TEST_RELEASE_SOURCE"] = source;
        spec.env["REAL_ETC"] = (dir / "real-etc").string();
        spec.env["CA_FILE"] = (dir / ca).string();
        spec.env["PLACE"] = place;
        spec.env.erase("SSL_CERT_FILE");
        spec.env.erase("SSL_CERT_DIR");
        for (const auto& [k, v] : extra) spec.env[k] = v;
        spec.input = std::string();
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        return run(spec);
    }
};

TEST_F(TrustE2E, FindsTheAuthorityWhereverADistributionKeepsIt) {
    std::vector<std::string> places = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem",
        "/etc/pki/tls/cacert.pem",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/cert.pem",
        // Directories of hashed certificates.
        "/etc/ssl/certs/" + hash + ".0",
        "/etc/pki/tls/certs/" + hash + ".0",
    };
    for (const auto& place : places) {
        auto r = update(place);
        EXPECT_EQ(r.code, 0) << place << ": " << r.err;
        EXPECT_THAT(r.out, HasSubstr("ostrel 1.9.0 is the newest version")) << place;
    }
}

TEST_F(TrustE2E, TheVariablesComeFirst) {
    fs::create_directories(dir / "hashed");
    fs::copy_file(dir / "ca.pem", dir / "hashed" / (hash + ".0"));
    const std::string d = dir.path().string();
    struct {
        std::string name;
        std::map<std::string, std::string> vars;
    } cases[] = {
        {"SSL_CERT_FILE", {{"SSL_CERT_FILE", d + "/ca.pem"}}},
        {"SSL_CERT_DIR", {{"SSL_CERT_DIR", d + "/missing:" + d + "/hashed"}}},
    };
    for (const auto& c : cases) {
        // A different authority at the distribution's place: only the variable's can make this succeed.
        auto r = update("/etc/ssl/certs/ca-certificates.crt", c.vars, "other-ca.pem");
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    }
    // SSL_CERT_FILE naming a bundle without the authority replaces the distribution's bundle that has it.
    auto r = update("/etc/ssl/certs/ca-certificates.crt", {{"SSL_CERT_FILE", d + "/other-ca.pem"}});
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.err, HasSubstr("certificate"));
}

TEST_F(TrustE2E, AnUnknownAuthorityIsRefused) {
    auto r = update("/etc/ssl/certs/ca-certificates.crt", {}, "other-ca.pem");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("reach 127.0.0.1"));
    EXPECT_THAT(r.err, HasSubstr("certificate"));
}

TEST_F(TrustE2E, NoTrustAnchorsNamesTheVariables) {
    auto r = update("");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("no trusted certificates found"));
    EXPECT_THAT(r.err, HasSubstr("/etc/ssl/certs/ca-certificates.crt"));
    EXPECT_THAT(r.err, HasSubstr("set SSL_CERT_FILE to a file of PEM certificates or SSL_CERT_DIR to a directory"));
}

}  // namespace
}  // namespace ostrel::testing
