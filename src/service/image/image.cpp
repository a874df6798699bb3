// image upload: one file part in a multipart form.
#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "service/admin.h"
#include "service/client.h"
#include "base/os/path_text.h"

namespace ostrel::service {

cli::result uploadImage(const adminCall& c) {
    constexpr std::size_t maxImage = 1 << 20;
    const std::string& file = c.opts.file;
    if (file.empty()) throw usageError("--file is required");
    // The read is capped at one byte over the limit, so any input longer than 1048576 bytes fails
    // the next check.
    std::string data = file == "-" ? readLimited(*c.env.in, maxImage + 1) : readFileLimited(os::pathFromUtf8(file), maxImage + 1);
    if (data.size() > maxImage) throw usageError("image must be at most 1 MB");

    // Standard input has no file name, so its part is named "-". Otherwise only the last path
    // component is sent.
    std::string fileName = file == "-" ? "-" : os::utf8Text(os::pathFromUtf8(file).filename());
    multipartForm form;
    form.file("file", fileName, data);
    std::string contentType = form.contentType();
    std::string body = form.finish();

    const config::settings& s = c.settings;
    // The multipart body needs its own Content-Type carrying the form's boundary, so the request
    // and its headers are built here by hand.
    request req{"POST", s.address + projectPath(s) + "/images", {}, std::move(body), {}};
    req.headers.emplace_back("Content-Type", contentType);
    req.headers.emplace_back("Authorization", "Bearer " + s.token);
    return projectResult(decodeAnswer(doContent(req)));
}

}  // namespace ostrel::service
