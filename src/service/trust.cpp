/*
 * Chooses the certificate bundle file and directories that HTTPS connections trust, from fixed
 * candidate paths or from SSL_CERT_FILE and SSL_CERT_DIR. chooseTrustAnchors takes the environment
 * lookup and the file and directory tests as functions, so it can be tested without the real
 * system. systemTrustAnchors wires those functions to getenv and std::filesystem and makes the
 * choice once per process. It keeps either the anchors or the failure's message for every later
 * call.
 */
#include "service/trust.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/failure.h"
#include "base/os/path_text.h"

namespace ostrel::service {

const std::vector<std::string>& trustBundleFiles() {
    static const std::vector<std::string> files = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
        "/etc/ssl/ca-bundle.pem",                             // openSUSE
        "/etc/pki/tls/cacert.pem",                            // OpenELEC
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7 and later
        "/etc/ssl/cert.pem",                                  // Alpine
    };
    return files;
}

const std::vector<std::string>& trustDirectories() {
    static const std::vector<std::string> dirs = {
        "/etc/ssl/certs",      // SLES
        "/etc/pki/tls/certs",  // Fedora, RHEL
    };
    return dirs;
}

trustAnchors chooseTrustAnchors(const std::function<std::optional<std::string>(std::string_view)>& variable,
                                const std::function<bool(const std::string&)>& isFile,
                                const std::function<bool(const std::string&)>& isDirectory) {
    std::vector<std::string> files = trustBundleFiles();
    // The variable replaces the whole candidate list with one path. If that file is missing, no
    // system bundle is used in its place. An empty value counts as unset.
    if (auto f = variable("SSL_CERT_FILE"); f && !f->empty()) files = {*f};
    std::vector<std::string> dirs = trustDirectories();
    if (auto d = variable("SSL_CERT_DIR"); d && !d->empty()) {
        dirs.clear();
        std::string_view rest = *d;
        // Splits on ':' and skips empty pieces, so "/a::/b:" gives /a and /b. A value of only
        // colons leaves the list empty without restoring the defaults.
        while (true) {
            auto colon = rest.find(':');
            std::string_view one = rest.substr(0, colon);
            if (!one.empty()) dirs.emplace_back(one);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    trustAnchors found;
    // Only the first existing file is kept.
    for (const auto& f : files) {
        if (isFile(f)) {
            found.file = f;
            break;
        }
    }
    // Every existing directory is kept, in list order, not just the first.
    for (const auto& d : dirs)
        if (isDirectory(d)) found.dirs.push_back(d);
    if (found.file.empty() && found.dirs.empty()) {
        std::string looked;
        // Lists every path looked at, files then directories, separated by ", ".
        for (const auto& p : files) looked += (looked.empty() ? "" : ", ") + p;
        for (const auto& p : dirs) looked += (looked.empty() ? "" : ", ") + p;
        throw errorf("no trusted certificates found (looked for {}): set SSL_CERT_FILE to a file of PEM "
                     "certificates or SSL_CERT_DIR to a directory of them",
                     looked);
    }
    return found;
}

const trustAnchors& systemTrustAnchors() {
    static std::once_flag once;
    static trustAnchors anchors;
    static std::string failure;
    // call_once runs the search once even with concurrent first callers. Later calls reuse the
    // stored result.
    std::call_once(once, [] {
        namespace fs = std::filesystem;
        try {
            anchors = chooseTrustAnchors(
                [](std::string_view name) -> std::optional<std::string> {
                    const char* v = std::getenv(std::string(name).c_str());
                    if (!v) return std::nullopt;
                    return std::string(v);
                },
                [](const std::string& p) {
                    std::error_code ec;
                    // The error_code overloads make unreadable or failing paths count as absent
                    // instead of throwing.
                    return fs::is_regular_file(os::pathFromUtf8(p), ec);
                },
                [](const std::string& p) {
                    std::error_code ec;
                    return fs::is_directory(os::pathFromUtf8(p), ec);
                });
        } catch (const error& e) {
            // Only the message is kept. Each later call throws a new error with that text.
            failure = e.message();
        }
    });
    if (!failure.empty()) throw error(failure);
    return anchors;
}

}  // namespace ostrel::service
