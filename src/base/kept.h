// Outputs the tool keeps for later runs (programs in the cache): used only when known whole. A file is
// synced, then a record of its size, identity and digest is written beside it ("<file>.whole"), before the
// entry holding both is named as done; a file without a record, or one that changed since, is not whole.
#pragma once

#include <filesystem>

namespace ostrel {

namespace fs = std::filesystem;

// Syncs the file and writes its record. Call only once the file is complete.
void recordWhole(const fs::path& file);

// Whether the file is known whole: its record is there and still describes it. A file changed since
// (truncated, written to) no longer has the recorded change time; one whose identity changed only (a
// copied cache) is whole when its digest is the recorded one.
bool keptWhole(const fs::path& file);

}  // namespace ostrel
