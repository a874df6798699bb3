/*
 * Computes SHA-256 through OpenSSL's EVP digest interface: a context is created in the
 * constructor, fed by update and finalized once by hex. The same hash backs the sealed cache text
 * and hashedFile. hashedFile writes each chunk to the file and feeds the same bytes to its hash.
 * save drives hashedFile from an istream in 64 KiB reads, and finish then compares digests and
 * closes the file.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <cerrno>

#include "base/failure.h"
#include "base/files.h"
#include "base/os/path_text.h"

namespace ostrel {

// A context that cannot be allocated or initialized is freed here before throwing, because the
// destructor does not run after a throwing constructor.
sha256::sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw error("sha256: cannot start a digest");
    }
}

sha256::~sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void sha256::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// EVP_DigestFinal_ex sets n to 32 for SHA-256, giving 64 characters. Each byte is written high
// nibble first, so 0xab becomes "ab".
std::string sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    sha256 h;
    h.update(data);
    return h.hex();
}

std::string sealText(std::string_view text) { return sha256Hex(text) + "\n" + std::string(text); }

std::optional<std::string> unsealText(std::string_view stored) {
    // Input shorter than the digest plus its newline, or without '\n' at index 64, is rejected
    // before any hashing. A seal of the empty text is exactly 65 bytes and unseals to "".
    if (stored.size() < 65 || stored[64] != '\n') return std::nullopt;
    std::string_view text = stored.substr(65);
    if (sha256Hex(text) != stored.substr(0, 64)) return std::nullopt;
    return std::string(text);
}

hashedFile::hashedFile(const std::filesystem::path& path) : path_(path) {
    file_ = os::open(path, os::writeOnly | os::create | os::truncate, 0644);
    if (!file_) throw errorf("create {}: {}", os::utf8Text(path), errnoText(errno));
}

hashedFile::~hashedFile() = default;

void hashedFile::write(std::string_view chunk) {
    if (!file_) throw errorf("write {}: file already closed", os::utf8Text(path_));
    if (int e = file_.writeAll(chunk)) throw errorf("write {}: {}", os::utf8Text(path_), errnoText(e));
    hash_.update(chunk);
    size_ += chunk.size();
}

// The digest is taken and the file closed before either check, so the file is closed even on a
// mismatch. A mismatch is reported ahead of a close failure. A file closed earlier counts as not
// closed.
void hashedFile::finish(std::string_view expected) {
    std::string got = hash_.hex();
    bool open = static_cast<bool>(file_);
    int err = file_.close();
    bool closed = open && err == 0;
    if (got != expected) throw errorf("SHA-256 mismatch: got {}, want {}", got, expected);
    if (!closed) throw errorf("close {}: {}", os::utf8Text(path_), errnoText(err));
}

void save(const std::filesystem::path& path, std::istream& body, std::string_view expected) {
    hashedFile out(path);
    char buf[1 << 16];
    // The loop stops once a read sets eofbit or failbit. A short last read still reports its bytes
    // through gcount, so they are written first. bad() afterwards separates a broken stream from
    // an ordinary end.
    while (body) {
        body.read(buf, sizeof buf);
        std::streamsize n = body.gcount();
        if (n > 0) out.write(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (body.bad()) throw errorf("read the download of {}: stream failed", os::utf8Text(path));
    out.finish(expected);
}

}  // namespace ostrel
