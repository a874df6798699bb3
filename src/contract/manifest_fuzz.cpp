// Fuzzes the reading of manifest.json and every check that runs on what it gives: a document may fail with
// a message, and nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "contract/admin.h"
#include "contract/manifest.h"
#include "contract/schema.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        contract::source src = contract::parseManifest(text);
        json::encode(contract::toJSON(src));
        src.types.check();
        for (const auto& [name, s] : src.types) {
            json::encode(src.types.inlineForm(s));
            json::encode(src.types.sample(s));
            src.types.progress(s);
            src.types.path(s, "a.0.b");
        }
        contract::checkContent(src);
        contract::manifest built;
        built.primitives["p"] = contract::primitive{"counter", false, "", "", false, false, "project"};
        built.functions["f"] = contract::function{"query", false, false, std::nullopt, contract::typeReference("T")};
        contract::checkAdmin({}, src, built);
    } catch (const error&) {
    }
    return 0;
}
