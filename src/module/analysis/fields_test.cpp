// The contract schema of Go types, on facts from the real front end.
#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/testing/temp_dir.h"
#include "module/analysis/analysis.h"
#include "module/frontend.h"
#include "module/testing/go_env.h"

namespace ostrel::module {
namespace {

// json.RawMessage is a defined type up to Go 1.26 and an alias of jsontext.Value from Go 1.27 on; either way
// it is a raw JSON value, alone and inside other types.
TEST(Describe, RawJSONWithEveryGo) {
    for (std::string toolchain : {"go1.27.3", "local"}) {
        SCOPED_TRACE(toolchain);
        ostrel::testing::tempDir dir;
        writeFileAtomic(dir / "go.mod", "module example.com/raw\n\ngo 1.25.0\n");
        writeFileAtomic(dir / "raw.go",
                        "package main\n\nimport \"encoding/json\"\n\n"
                        "func Echo(v json.RawMessage) ([]json.RawMessage, map[string]json.RawMessage) { return nil, nil }\n\n"
                        "func main() {}\n");
        std::ostringstream err;
        environment env = ostrel::testing::goEnvironment(OSTREL_TEST_CACHE, err);
        env.vars["GOTOOLCHAIN"] = toolchain;
        auto front = frontEnd::start(env, dir.path().string());
        front->parse({(dir / "raw.go").string()});
        packageFacts facts = front->check("package main\n", sdkPackagePath());

        int echo = -1;
        for (const auto& e : facts.scope)
            if (e.name == "Echo") echo = e.object.type;
        ASSERT_GE(echo, 0);
        const goType& signature = facts.types.at(echo);
        ASSERT_EQ(signature.params.size(), 1u);
        ASSERT_EQ(signature.results.size(), 2u);
        auto schema = [&](int type) {
            return json::encode(toJSON(describe(ostrel::contract::contract{}, facts.types, type, facts.path)));
        };
        EXPECT_EQ(schema(signature.params[0]), R"({"type":"json"})");
        EXPECT_EQ(schema(signature.results[0]), R"({"type":"array","items":{"type":"json"}})");
        EXPECT_EQ(schema(signature.results[1]), R"({"type":"object","additionalProperties":{"type":"json"}})");
    }
}

}  // namespace
}  // namespace ostrel::module
