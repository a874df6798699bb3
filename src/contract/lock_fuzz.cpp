// Fuzzes the lock decoder and the comparison of what it gives, against itself and against an empty lock.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "contract/lock.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        contract::lock l = contract::decodeLockText(text);
        json::encodeFile(contract::toJSON(l));
        contract::compareContracts(l, l);
        contract::compareContracts(l, contract::lock{});
        contract::compareContracts(contract::lock{}, l);
    } catch (const error&) {
    }
    return 0;
}
