// libcurl is loaded when the first request is made, not when the tool starts: it brings three dozen shared
// libraries with it, and most commands (help, version, the module commands, the test host) never talk
// HTTP. The curl_* functions the tool calls are defined here and forward to the library loaded by its
// stable name, so the rest of the code uses libcurl's own API unchanged.
#include <curl/curl.h>

#include <cstdarg>
#include <mutex>

#include "base/failure.h"
#include "base/os/system.h"

namespace {

// One pointer per libcurl function the tool calls, named without the curl_ prefix and filled by
// curlLibrary; easy_setopt and easy_getinfo keep the variadic signature.
struct curlFunctions {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easy_perform)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    void (*free)(void*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
    const char* (*url_strerror)(CURLUcode);
};

// Throws naming the first missing symbol, which stops the remaining binds in curlLibrary.
template <typename F>
void bind(void* lib, F& slot, const char* name) {
    void* sym = ostrel::os::librarySymbol(lib, name);
    if (!sym) throw ostrel::errorf("load libcurl: {} is missing", name);
    slot = reinterpret_cast<F>(sym);
}

// call_once makes concurrent first calls load the library once; the failure text lives in a static
// so that every later call can report it.
const curlFunctions& curlLibrary() {
    static curlFunctions* loaded = nullptr;
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        // On failure loadLibrary leaves its cause in failure, and loaded stays null.
        void* lib = ostrel::os::loadLibrary("libcurl.so.4", failure);
        if (!lib) {
            return;
        }
        // On success the table is never freed; on a failed bind it is deleted, so a half-filled
        // table is never published.
        auto* f = new curlFunctions{};  // kept for the life of the process
        try {
            bind(lib, f->global_init, "curl_global_init");
            bind(lib, f->easy_init, "curl_easy_init");
            bind(lib, f->easy_cleanup, "curl_easy_cleanup");
            bind(lib, f->easy_reset, "curl_easy_reset");
            bind(lib, f->easy_setopt, "curl_easy_setopt");
            bind(lib, f->easy_getinfo, "curl_easy_getinfo");
            bind(lib, f->easy_perform, "curl_easy_perform");
            bind(lib, f->easy_strerror, "curl_easy_strerror");
            bind(lib, f->free, "curl_free");
            bind(lib, f->slist_append, "curl_slist_append");
            bind(lib, f->slist_free_all, "curl_slist_free_all");
            bind(lib, f->url, "curl_url");
            bind(lib, f->url_cleanup, "curl_url_cleanup");
            bind(lib, f->url_set, "curl_url_set");
            bind(lib, f->url_get, "curl_url_get");
            bind(lib, f->url_strerror, "curl_url_strerror");
            // Set only after all sixteen binds succeed.
            loaded = f;
        } catch (const ostrel::error& e) {
            failure = e.message();
            delete f;
        }
    });
    // The once flag is already spent, so after one failed load every call throws the same message
    // again and no load is retried.
    if (!loaded) throw ostrel::errorf("load libcurl: {}", failure);
    return *loaded;
}

}  // namespace

extern "C" {

// Each forwarder calls curlLibrary first, so whichever curl function runs first triggers the load.
CURLcode curl_global_init(long flags) { return curlLibrary().global_init(flags); }
CURL* curl_easy_init() { return curlLibrary().easy_init(); }
void curl_easy_cleanup(CURL* h) { curlLibrary().easy_cleanup(h); }
void curl_easy_reset(CURL* h) { curlLibrary().easy_reset(h); }
CURLcode curl_easy_perform(CURL* h) { return curlLibrary().easy_perform(h); }
const char* curl_easy_strerror(CURLcode c) { return curlLibrary().easy_strerror(c); }
void curl_free(void* p) { curlLibrary().free(p); }
curl_slist* curl_slist_append(curl_slist* l, const char* s) { return curlLibrary().slist_append(l, s); }
void curl_slist_free_all(curl_slist* l) { curlLibrary().slist_free_all(l); }
CURLU* curl_url() { return curlLibrary().url(); }
void curl_url_cleanup(CURLU* u) { curlLibrary().url_cleanup(u); }
CURLUcode curl_url_set(CURLU* u, CURLUPart p, const char* s, unsigned int f) { return curlLibrary().url_set(u, p, s, f); }
CURLUcode curl_url_get(CURLU* u, CURLUPart p, char** s, unsigned int f) { return curlLibrary().url_get(u, p, s, f); }
const char* curl_url_strerror(CURLUcode c) { return curlLibrary().url_strerror(c); }

// Every option takes exactly one argument, whose type follows from the option's number range.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    const auto& lib = curlLibrary();
    // va_arg must read the argument as the type the caller passed, chosen by the option's range:
    // CURLOPT_URL, built on CURLOPTTYPE_STRINGPOINT, which equals CURLOPTTYPE_OBJECTPOINT, is read
    // as void*, while a plain numeric option below it is read as long.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = lib.easy_setopt(h, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = lib.easy_setopt(h, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        // Callbacks are read as a generic function pointer type rather than as void*, then passed
        // on unchanged.
        rc = lib.easy_setopt(h, option, va_arg(ap, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = lib.easy_setopt(h, option, va_arg(ap, curl_off_t));
    } else {
        // Blob options and anything above take a pointer.
        rc = lib.easy_setopt(h, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

// Every info query takes one pointer to where the result goes, so reading it as void* and
// forwarding it serves all of them.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return curlLibrary().easy_getinfo(h, info, out);
}

}  // extern "C"
