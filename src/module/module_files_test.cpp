/*
 * Table-driven test of writeModuleFiles. Each case lays out links and files in mod, with a file
 * outside it. On success the test checks the returned names and that changedFiles then finds
 * nothing. It also checks each wanted file is a regular file with the given bytes and mode 0644,
 * and each absent one does not exist. On failure it compares the message. Either way, the outside
 * directory must end unchanged.
 */
#include "module/module_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/failure.h"
#include "base/files.h"
#include "base/os/files.h"
#include "base/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace ostrel::module {
namespace {

// Gives only the permission bits, or 0 when stat fails, so a missing file fails a mode check.
unsigned modeOf(const fs::path& p) {
    os::fileInfo st;
    if (os::stat(p, st, false) != 0) return 0;
    return st.mode & 07777;
}

// Each case lays out a module directory `mod` beside an outside directory `out` holding "secret", then
// writes one set of files into mod.
TEST(ModuleFiles, EveryWriteStaysInsideTheModule) {
    struct {
        const char* name;
        std::function<void(const fs::path& mod, const fs::path& out)> arrange;
        moduleFiles files;
        std::string error;  // "" for success
        // The names writeModuleFiles must return, in its order.
        std::vector<std::string> written;
    } cases[] = {
        {"new files and their directories", [](const fs::path&, const fs::path&) {},
         {{"ostrel_gen.go", "glue"}, {"requires/inv/inv_gen.go", "inv"}}, "",
         {"ostrel_gen.go", "requires/inv/inv_gen.go"}},
        {"a link where a file goes is replaced, its target untouched",
         [](const fs::path& mod, const fs::path& out) { fs::create_symlink(out / "secret", mod / "ostrel_gen.go"); },
         {{"ostrel_gen.go", "glue"}}, "", {"ostrel_gen.go"}},
        {"a dangling link where a file goes",
         [](const fs::path& mod, const fs::path& out) { fs::create_symlink(out / "new", mod / "ostrel_gen.go"); },
         {{"ostrel_gen.go", "glue"}}, "", {"ostrel_gen.go"}},
        {"a linked directory on the way is refused",
         [](const fs::path& mod, const fs::path& out) {
             fs::create_directory(mod / "requires");
             // requires/inv points at out, so a write through it would land next to, or on,
             // out/secret.
             fs::create_directory_symlink(out, mod / "requires/inv");
         },
         {{"requires/inv/secret", "inv"}},
         "write requires/inv/secret: requires/inv is a symbolic link; files of the module are never written through a "
         "linked directory",
         {}},
        {"a linked directory that stays inside is refused too",
         [](const fs::path& mod, const fs::path&) {
             fs::create_directory(mod / "real");
             // A relative link that resolves inside mod is still refused, and the error names the
             // link "requires" itself.
             fs::create_directory_symlink("real", mod / "requires");
         },
         {{"requires/inv/inv_gen.go", "inv"}},
         "write requires/inv/inv_gen.go: requires is a symbolic link; files of the module are never written through a "
         "linked directory",
         {}},
        {"a name that climbs out", [](const fs::path&, const fs::path&) {}, {{"../out/secret", "x"}},
         "write ../out/secret: open ../out/secret: path escapes from parent", {}},
        {"same bytes but another mode: the mode is mended",
         [](const fs::path& mod, const fs::path&) {
             // Same bytes with mode 0755, so only the mode differs and the file must be rewritten.
             writeFileAtomic(mod / "ostrel_gen.go", "glue", fs::perms(0755));
         },
         {{"ostrel_gen.go", "glue"}}, "", {"ostrel_gen.go"}},
        {"same bytes and mode: nothing written",
         [](const fs::path& mod, const fs::path&) { writeFileAtomic(mod / "ostrel_gen.go", "glue", fs::perms(0644)); },
         {{"ostrel_gen.go", "glue"}}, "", {}},
        {"an absent file removes a link standing there, not its target",
         [](const fs::path& mod, const fs::path& out) {
             fs::create_directories(mod / "requires/inv");
             // A link to out/secret stands where no file should be; the link must go and
             // out/secret must stay.
             fs::create_symlink(out / "secret", mod / "requires/inv/inv_stub_gen.go");
         },
         {{"requires/inv/inv_stub_gen.go", std::nullopt}}, "", {"requires/inv/inv_stub_gen.go"}},
        {"an absent file that is not there", [](const fs::path&, const fs::path&) {},
         {{"requires/inv/inv_stub_gen.go", std::nullopt}}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh temporary directory per case keeps the cases from affecting one another.
        ostrel::testing::tempDir tmp;
        const fs::path mod = tmp / "mod", out = tmp / "out";
        fs::create_directories(mod);
        fs::create_directories(out);
        // Mode 0600 lets the check below catch any chmod that followed a link out of mod.
        writeFileAtomic(out / "secret", "keep", fs::perms(0600));
        c.arrange(mod, out);
        try {
            std::vector<std::string> written = writeModuleFiles(mod.string(), c.files);
            // Reached only without an exception, so a case that expects an error fails here.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(written, c.written);
            // After writing, a second comparison must find nothing to change.
            EXPECT_THAT(changedFiles(mod.string(), c.files), ::testing::IsEmpty());
            for (const auto& [name, want] : c.files) {
                if (!want) {
                    EXPECT_FALSE(pathExists(mod / name)) << name;
                    continue;
                }
                // symlink_status does not follow links, so a link left where a file should be
                // fails this check.
                EXPECT_EQ(fs::symlink_status(mod / name).type(), fs::file_type::regular) << name;
                EXPECT_EQ(readFile(mod / name), *want) << name;
                EXPECT_EQ(modeOf(mod / name), 0644u) << name;
            }
        } catch (const error& e) {
            // A case expecting success that throws fails here, since its expected error is "".
            EXPECT_EQ(e.message(), c.error);
        }
        // Outside the module nothing changed and nothing was added.
        EXPECT_EQ(readFile(out / "secret"), "keep");
        EXPECT_EQ(modeOf(out / "secret"), 0600u);
        // Exactly one entry in out proves nothing was created through the dangling link to
        // out/new.
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace ostrel::module
