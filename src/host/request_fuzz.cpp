// Fuzz target: whatever bytes arrive, the host answers every line with one answer line and goes on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "host/host.h"

namespace {

// A test with declarations of every kind, so that fuzzed operations reach the code behind the checks.
const std::string prelude =
    R"({"op":"test.reset","body":{"module":"m","requires":{"bank":""},"primitives":{"c":{"type":"counter"},)"
    R"("d":{"type":"counter","period":"day"},"k":{"type":"counter","keyed":true},"p":{"type":"counter","owner":"project"},)"
    R"("v":{"type":"value"},"r":{"type":"regen"},"s":{"type":"set","member":"string"},"i":{"type":"set","member":"integer","fast":true},)"
    R"("b":{"type":"sortedSet","total":true}},"content":{"x":{"key":"id","indexes":["kind"],"window":"w","exclusive":true}},)"
    R"("events":{"e":{}},"timers":{"t":{},"n":{"owner":"project"}}}})"
    "\n"
    R"({"op":"test.as","player":"ann","at":"2026-01-05T12:00:00Z"})"
    "\n";

std::size_t lines(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input = prelude;
    input.append(reinterpret_cast<const char*>(data), size);
    std::size_t requests = lines(input) + (input.back() != '\n' ? 1 : 0);
    std::istringstream in(input);
    std::ostringstream out;
    ostrel::host::serve(in, out, "fuzz");
    // One answer line per request line, each a complete line.
    std::string answers = out.str();
    if (lines(answers) != requests || (!answers.empty() && answers.back() != '\n')) std::abort();
    return 0;
}
