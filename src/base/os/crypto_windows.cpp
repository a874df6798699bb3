// SHA-256 and random bytes on Windows, from the system's BCrypt: the OpenSSL functions the tool calls
// (cmake/windows-include/openssl declares them), so that base/digest.cpp and the callers of RAND_bytes are
// the same on every system. On POSIX systems base/crypto_loader.cpp provides them from libcrypto.
#include <windows.h>
#include <bcrypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <new>

struct evp_md_st {
    int unused;
};

struct evp_md_ctx_st {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

const evp_md_st sha256Method{0};

// The algorithm provider, opened once and kept for the life of the process; null when BCrypt refuses.
BCRYPT_ALG_HANDLE sha256Provider() {
    static BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
        return h;
    }();
    return provider;
}

void closeHash(EVP_MD_CTX* ctx) {
    if (ctx->hash) BCryptDestroyHash(ctx->hash);
    ctx->hash = nullptr;
}

}  // namespace

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new(void) { return new (std::nothrow) evp_md_ctx_st{}; }

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
    if (!ctx) return;
    closeHash(ctx);
    delete ctx;
}

const EVP_MD* EVP_sha256(void) { return &sha256Method; }

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE*) {
    if (!ctx || type != &sha256Method) return 0;
    closeHash(ctx);
    BCRYPT_ALG_HANDLE provider = sha256Provider();
    if (!provider) return 0;
    // With a null object buffer BCrypt allocates the hash object itself (Windows 7 and newer).
    return BCRYPT_SUCCESS(BCryptCreateHash(provider, &ctx->hash, nullptr, 0, nullptr, 0, 0)) ? 1 : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t n) {
    if (!ctx || !ctx->hash) return 0;
    auto* p = static_cast<PUCHAR>(const_cast<void*>(d));
    while (n > 0) {
        ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
        if (!BCRYPT_SUCCESS(BCryptHashData(ctx->hash, p, chunk, 0))) return 0;
        p += chunk;
        n -= chunk;
    }
    return 1;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
    if (s) *s = 0;
    if (!ctx || !ctx->hash) return 0;
    bool ok = BCRYPT_SUCCESS(BCryptFinishHash(ctx->hash, md, 32, 0));
    closeHash(ctx);
    if (ok && s) *s = 32;
    return ok ? 1 : 0;
}

int RAND_bytes(unsigned char* buf, int num) {
    if (num < 0) return 0;
    if (num == 0) return 1;
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buf, static_cast<ULONG>(num), BCRYPT_USE_SYSTEM_PREFERRED_RNG)) ? 1 : 0;
}

}  // extern "C"
