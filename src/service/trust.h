// Where HTTPS connections find the certificates they trust. On Linux (and the other POSIX systems) the
// tool looks for the system's trust anchors itself, as Go's crypto/x509 does, so that a statically linked
// TLS library, which knows no distribution's layout, trusts what the system trusts. On Windows the TLS
// library uses the system's certificate store and nothing here applies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::service {

// The bundle files of the major distributions, the first one present is used.
const std::vector<std::string>& trustBundleFiles();
// The certificate directories of the major distributions; every one present is used.
const std::vector<std::string>& trustDirectories();

struct trustAnchors {
    std::string file;               // a PEM bundle, or empty
    std::vector<std::string> dirs;  // directories of hashed certificate files
};

// Chooses the trust anchors: SSL_CERT_FILE in place of the bundle files and SSL_CERT_DIR (a ':'-separated
// list) in place of the directories when set, keeping what exists. Throws, naming both variables, when
// neither a file nor a directory is found.
trustAnchors chooseTrustAnchors(const std::function<std::optional<std::string>(std::string_view)>& variable,
                                const std::function<bool(const std::string&)>& isFile,
                                const std::function<bool(const std::string&)>& isDirectory);

// The anchors of this process, chosen once from its environment and file system (the error, if none was
// found, is thrown on every call, so that each HTTPS request reports it).
const trustAnchors& systemTrustAnchors();

}  // namespace ostrel::service
