// The module the go command left at NAME.wasm, known whole or removed before the next build.
//
// The go command decides that NAME.wasm is up to date from the build ID at its head, so a copy torn by a
// kill (go copies its output into place in steps when its work directory is on another file system) would
// pass as current for ever. Each good build therefore remembers, in the cache and keyed by the module
// directory, the file it left: device, inode, size, the SHA-256 of its end and of all of it (not its times,
// which the go command touches). Before the next build a NAME.wasm that does not match is removed, so that
// the go command links afresh.
#pragma once

#include <string>

#include "base/environment.h"

namespace ostrel::module {

// Whether `wasm` is the file the last good build of `directory` left. A file whose inode changed while its
// size and bytes did not still counts (the digest decides). Any failure to tell is a no.
bool lastBuildLeft(const environment& env, const std::string& directory, const std::string& wasm);

// Remembers `wasm` as the file a good build of `directory` left; `bytes` are its contents when the caller
// has them already. Failing to remember only costs a link next time.
void rememberBuild(const environment& env, const std::string& directory, const std::string& wasm,
                   const std::string* bytes = nullptr);

}  // namespace ostrel::module
