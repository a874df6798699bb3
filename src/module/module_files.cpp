/*
 * Compares a wanted set of files against a module directory and brings the directory to that set.
 * Each entry is a name with either the wanted bytes, or their SHA-256, or nullopt meaning the file
 * must be absent. changedIn does the comparison shared by all three entry points. changedFiles and
 * changedFromDigests only report the differing names. writeModuleFiles then replaces or removes
 * just those names. Each call opens its own confinedDirectory over the given path.
 */
#include "module/module_files.h"

#include <exception>

#include "base/digest.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/os/path_text.h"

namespace ostrel::module {

namespace {

// The mode every written file gets. A file with the right bytes but another mode counts as changed
// and is rewritten.
constexpr unsigned generatedMode = 0644;

// sameBytes(want, have) says whether the bytes found are the ones wanted.
template <typename Set, typename Same>
std::vector<std::string> changedIn(confinedDirectory& dir, const Set& files, Same sameBytes) {
    std::vector<std::string> out;
    for (const auto& [name, want] : files) {
        std::optional<confinedDirectory::regularFile> have;
        try {
            have = dir.readRegular(name);
        } catch (const std::exception&) {
            // Unreadable, or behind a linked directory: writing it is what reports the problem.
            out.push_back(name);
            continue;
        }
        // With wanted bytes, the file matches only if it was read as a regular file with mode 0644
        // and equal bytes. For example, "glue" found with mode 0755 is listed. With nothing
        // wanted, it matches only if no regular file was read.
        bool same = want ? have && have->mode == generatedMode && sameBytes(*want, have->data) : !have;
        // A link where no file should be is still there to remove.
        if (!want && same && pathExists(dir.root() / os::pathFromUtf8(name))) same = false;
        if (!same) out.push_back(name);
    }
    return out;
}

// Byte comparison for sets that carry the bytes themselves.
bool equalBytes(const std::string& want, const std::string& have) { return want == have; }

}  // namespace

std::vector<std::string> changedFiles(const std::string& directory, const moduleFiles& files) {
    confinedDirectory dir(os::pathFromUtf8(directory));
    return changedIn(dir, files, equalBytes);
}

std::vector<std::string> changedFromDigests(const std::string& directory,
                                            const std::map<std::string, std::optional<std::string>>& digests) {
    confinedDirectory dir(os::pathFromUtf8(directory));
    // The digest of the found bytes is compared to the wanted one as plain text. A wanted digest
    // must therefore be in the same form sha256Hex returns.
    return changedIn(dir, digests, [](const std::string& want, const std::string& have) { return sha256Hex(have) == want; });
}

std::vector<std::string> writeModuleFiles(const std::string& directory, const moduleFiles& files) {
    confinedDirectory dir(os::pathFromUtf8(directory));
    // Names come back in the map's sorted order, and files not listed are never touched. Names
    // that could not be read are listed too, so the write below reports the problem.
    std::vector<std::string> changed = changedIn(dir, files, equalBytes);
    for (const auto& name : changed) {
        // Cannot miss, since every name came from this same map.
        const auto& want = files.at(name);
        try {
            if (want)
                dir.replaceFile(name, *want, generatedMode);
            else
                dir.removeFile(name);
        } catch (const std::exception& e) {
            // The prefix names the file, giving messages such as "write requires/inv/secret:
            // requires/inv is a symbolic link; ...".
            throw asError(e).wrap((want ? "write " : "remove ") + name);
        }
    }
    return changed;
}

}  // namespace ostrel::module
