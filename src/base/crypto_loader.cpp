// libcrypto is loaded when the first digest or random bytes are asked for, as libcurl is when the first
// request is made: mapping and relocating it costs every start of the tool about as much as all the rest
// of the start-up together, and commands such as version, help and the test host never need it. The
// OpenSSL functions the tool calls are defined here and forward to the library loaded by its stable name,
// so the rest of the code uses OpenSSL's own API unchanged.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <mutex>
#include <string>

#include "base/failure.h"
#include "base/os/system.h"

// Every function the tool uses: result type, name, parameter list, argument list.
#define OSTREL_CRYPTO_FUNCTIONS(X)                                                                          \
    X(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())                                                              \
    X(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))                                                     \
    X(const EVP_MD*, EVP_sha256, (void), ())                                                                \
    X(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))      \
    X(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t n), (ctx, d, n))                      \
    X(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))        \
    X(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))

namespace {

struct cryptoFunctions {
#define OSTREL_SLOT(ret, name, params, args) ret(*name) params = nullptr;
    OSTREL_CRYPTO_FUNCTIONS(OSTREL_SLOT)
#undef OSTREL_SLOT
};

template <typename F>
void bind(void* lib, F& slot, const char* name) {
    void* sym = ostrel::os::librarySymbol(lib, name);
    if (!sym) throw ostrel::errorf("load libcrypto: {} is missing", name);
    slot = reinterpret_cast<F>(sym);
}

const cryptoFunctions& cryptoLibrary() {
    static cryptoFunctions* loaded = nullptr;
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        void* lib = ostrel::os::loadLibrary("libcrypto.so.3", failure);
        if (!lib) {
            return;
        }
        auto* f = new cryptoFunctions{};  // kept for the life of the process
        try {
#define OSTREL_BIND(ret, name, params, args) bind(lib, f->name, #name);
            OSTREL_CRYPTO_FUNCTIONS(OSTREL_BIND)
#undef OSTREL_BIND
            loaded = f;
        } catch (const ostrel::error& e) {
            failure = e.message();
            delete f;
        }
    });
    if (!loaded) throw ostrel::errorf("load libcrypto: {}", failure);
    return *loaded;
}

}  // namespace

extern "C" {
// A library that cannot be loaded throws "load libcrypto: <cause>" from the first call.
#define OSTREL_FORWARD(ret, name, params, args) \
    ret name params { return cryptoLibrary().name args; }
OSTREL_CRYPTO_FUNCTIONS(OSTREL_FORWARD)
#undef OSTREL_FORWARD
}
