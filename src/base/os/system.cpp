// The parts of base/os/system.h that are the same on every system.
#include "base/os/system.h"

#include <cstring>

namespace ostrel::os {

// The C library's text for an error number, starting lower-case as the tool's messages do (an acronym
// such as "I/O" stays as it is).
std::string errorText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

}  // namespace ostrel::os
