// libarchive is loaded when the first archive is read, as libcurl is when the first request is made: only
// a toolchain download reads archives, and the tool should not map the library (and the compression
// libraries it brings) on every start. The archive_* functions the tool calls are defined here and forward
// to the library loaded by its stable name, so the rest of the code uses libarchive's own API unchanged.
#include <archive.h>
#include <archive_entry.h>

#include <mutex>
#include <string>

#include "base/failure.h"
#include "base/os/system.h"

// Every function the tool uses: result type, name, parameter list, argument list.
#define OSTREL_ARCHIVE_FUNCTIONS(X)                                                                          \
    X(struct archive*, archive_read_new, (), ())                                                             \
    X(int, archive_read_free, (struct archive * a), (a))                                                     \
    X(int, archive_read_support_filter_gzip, (struct archive * a), (a))                                      \
    X(int, archive_read_support_format_tar, (struct archive * a), (a))                                       \
    X(int, archive_read_support_format_zip_seekable, (struct archive * a), (a))                              \
    X(int, archive_read_open_filename, (struct archive * a, const char* f, size_t n), (a, f, n))             \
    X(int, archive_read_next_header, (struct archive * a, struct archive_entry * *e), (a, e))                \
    X(int, archive_read_data_block, (struct archive * a, const void** b, size_t* n, la_int64_t* o),          \
      (a, b, n, o))                                                                                          \
    X(const char*, archive_error_string, (struct archive * a), (a))                                          \
    X(const char*, archive_entry_pathname, (struct archive_entry * e), (e))                                  \
    X(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e))                             \
    X(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))                                  \
    X(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))                                      \
    X(const char*, archive_entry_symlink, (struct archive_entry * e), (e))                                   \
    X(const char*, archive_entry_symlink_utf8, (struct archive_entry * e), (e))                              \
    X(const char*, archive_entry_hardlink, (struct archive_entry * e), (e))

namespace {

struct archiveFunctions {
#define OSTREL_SLOT(ret, name, params, args) ret(*name) params = nullptr;
    OSTREL_ARCHIVE_FUNCTIONS(OSTREL_SLOT)
#undef OSTREL_SLOT
};

template <typename F>
void bind(void* lib, F& slot, const char* name) {
    void* sym = ostrel::os::librarySymbol(lib, name);
    if (!sym) throw ostrel::errorf("load libarchive: {} is missing", name);
    slot = reinterpret_cast<F>(sym);
}

const archiveFunctions& archiveLibrary() {
    static archiveFunctions* loaded = nullptr;
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        void* lib = ostrel::os::loadLibrary("libarchive.so.13", failure);
        if (!lib) {
            return;
        }
        auto* f = new archiveFunctions{};  // kept for the life of the process
        try {
#define OSTREL_BIND(ret, name, params, args) bind(lib, f->name, #name);
            OSTREL_ARCHIVE_FUNCTIONS(OSTREL_BIND)
#undef OSTREL_BIND
            loaded = f;
        } catch (const ostrel::error& e) {
            failure = e.message();
            delete f;
        }
    });
    if (!loaded) throw ostrel::errorf("load libarchive: {}", failure);
    return *loaded;
}

}  // namespace

extern "C" {
// A library that cannot be loaded throws "load libarchive: <cause>" from the first call, archive_read_new.
#define OSTREL_FORWARD(ret, name, params, args) \
    ret name params { return archiveLibrary().name args; }
OSTREL_ARCHIVE_FUNCTIONS(OSTREL_FORWARD)
#undef OSTREL_FORWARD
}
