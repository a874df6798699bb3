/*
 * Tests chooseTrustAnchors against an in-memory system: environment variables in a map, and files
 * and directories as sets of paths. The cases cover the order of the default candidates, the
 * replacement of the defaults by SSL_CERT_FILE and SSL_CERT_DIR, splitting of the directory list,
 * empty variables, and the wording of the error when nothing is found.
 */
#include "service/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/failure.h"

namespace ostrel::service {
namespace {

// A variable missing from the map is reported as unset. A present empty value passes through, so
// the empty-value rule is exercised in chooseTrustAnchors itself.
struct fakeSystem {
    std::map<std::string, std::string> vars;
    std::set<std::string> files, dirs;

    trustAnchors choose() const {
        return chooseTrustAnchors(
            [this](std::string_view n) -> std::optional<std::string> {
                auto v = vars.find(std::string(n));
                if (v == vars.end()) return std::nullopt;
                return v->second;
            },
            [this](const std::string& p) { return files.count(p) > 0; },
            [this](const std::string& p) { return dirs.count(p) > 0; });
    }
};

TEST(chooseTrustAnchors, TakesWhatExistsInOrder) {
    using dirs = std::vector<std::string>;
    struct {
        std::string name;
        fakeSystem system;
        std::string file;
        dirs found;
    } cases[] = {
        {"debian", {{}, {"/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs"}},
         "/etc/ssl/certs/ca-certificates.crt", {"/etc/ssl/certs"}},
        {"first file wins", {{}, {"/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"}, {}},
         "/etc/pki/tls/certs/ca-bundle.crt", {}},
        {"every directory", {{}, {}, {"/etc/pki/tls/certs", "/etc/ssl/certs"}}, "", {"/etc/ssl/certs", "/etc/pki/tls/certs"}},
        {"alpine", {{}, {"/etc/ssl/cert.pem"}, {}}, "/etc/ssl/cert.pem", {}},
        {"rhel 7+", {{}, {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, {}},
         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", {}},
        {"SSL_CERT_FILE replaces the files",
         {{{"SSL_CERT_FILE", "/my/ca.pem"}}, {"/my/ca.pem", "/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs"}},
         "/my/ca.pem", {"/etc/ssl/certs"}},
        {"a missing SSL_CERT_FILE is not replaced by the system's",
         {{{"SSL_CERT_FILE", "/my/none.pem"}}, {"/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs"}},
         "", {"/etc/ssl/certs"}},
        {"SSL_CERT_DIR is a list", {{{"SSL_CERT_DIR", "/a::/missing:/b"}}, {}, {"/a", "/b", "/etc/ssl/certs"}},
         "", {"/a", "/b"}},
        {"empty variables count as unset", {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, {"/etc/ssl/cert.pem"}, {}},
         "/etc/ssl/cert.pem", {}},
    };
    for (const auto& c : cases) {
        trustAnchors got = c.system.choose();
        EXPECT_EQ(got.file, c.file) << c.name;
        EXPECT_EQ(got.dirs, c.found) << c.name;
    }
}

TEST(chooseTrustAnchors, NothingFoundNamesTheVariablesAndThePlaces) {
    // /elsewhere.pem and /elsewhere exist but are not candidates. The message lists the six
    // default files, then /x and /y from SSL_CERT_DIR, in place of the default directories.
    fakeSystem none{{{"SSL_CERT_DIR", "/x:/y"}}, {"/elsewhere.pem"}, {"/elsewhere"}};
    try {
        none.choose();
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message(),
                  "no trusted certificates found (looked for /etc/ssl/certs/ca-certificates.crt, "
                  "/etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem, /etc/pki/tls/cacert.pem, "
                  "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/cert.pem, /x, /y): set SSL_CERT_FILE "
                  "to a file of PEM certificates or SSL_CERT_DIR to a directory of them");
    }
}

}  // namespace
}  // namespace ostrel::service
