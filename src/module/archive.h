// Extraction of downloaded toolchains: gzip-compressed tar files and zip files whose entries sit in one
// top-level directory, written without that directory into a new destination through a confined directory,
// so that no entry and no link (nor one made by an earlier entry) places anything outside the destination.
#pragma once

#include <string>
#include <string_view>

#include "base/files.h"

namespace ostrel::module {

// Creates `destination` (0755; it must not exist yet) and extracts the archive into it: as zip when the
// archive's name ends with ".zip", else as a gzip-compressed tar (ustar, pax and GNU headers).
void extract(const std::string& archive, const std::string& destination,
             confinedDirectory::resolver how = confinedDirectory::resolver::automatic);

// The zip case of extract, entries in the order of the central directory.
void extractZip(const std::string& archive, confinedDirectory& root);

// The local path of an entry: the stored name without its top-level directory ("." for that directory).
// A name that would leave the destination fails with "archive entry %q leaves its directory".
std::string entryName(std::string_view name);

// Streams an entry's content into a new file; `read` fills the next block and returns false at the end.
struct contentReader {
    virtual ~contentReader() = default;
    // The next piece of content at its offset (sparse entries skip ahead), or false at the end.
    virtual bool next(std::string_view& block, long long& offset) = 0;
};

// Creates the file exclusively with permissions | 0600, its parents first (0755), and writes the content.
void extractFile(confinedDirectory& root, const std::string& name, contentReader& content, unsigned permissions);

// Creates a symbolic link after checking that its target stays inside the destination.
void extractSymlink(confinedDirectory& root, const std::string& name, const std::string& target);

}  // namespace ostrel::module
