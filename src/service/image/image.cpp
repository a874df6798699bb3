// image upload: one file part in a multipart form.
#include <openssl/rand.h>

#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "service/admin.h"
#include "service/client.h"

namespace ostrel::service {

namespace {

std::string randomBoundary() {
    unsigned char rnd[30];
    if (RAND_bytes(rnd, sizeof rnd) != 1) throw error("multipart boundary: no random bytes");
    std::string out;
    for (unsigned char c : rnd) out += fmt::format("{:02x}", c);
    return out;
}

// A file name inside a quoted header parameter: quotes and backslashes escaped, line breaks dropped.
std::string quotedFileName(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        else if (c == '\r' || c == '\n')
            continue;
        out += c;
    }
    return out;
}

}  // namespace

cli::result uploadImage(const adminCall& c) {
    constexpr std::size_t maxImage = 1 << 20;
    const std::string& file = c.opts.file;
    if (file.empty()) throw usageError("--file is required");
    std::string data = file == "-" ? readLimited(*c.env.in, maxImage + 1) : readFileLimited(file, maxImage + 1);
    if (data.size() > maxImage) throw usageError("image must be at most 1 MB");

    std::string fileName = file == "-" ? "-" : std::filesystem::path(file).filename().string();
    std::string boundary = randomBoundary();
    std::string body = "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quotedFileName(fileName) + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += data;
    body += "\r\n--" + boundary + "--\r\n";

    const config::settings& s = c.settings;
    request req{"POST", s.address + projectPath(s) + "/images", {}, std::move(body), {}};
    req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.headers.emplace_back("Authorization", "Bearer " + s.token);
    return projectResult(decodeAnswer(doContent(req)));
}

}  // namespace ostrel::service
