// The parts of base/os/files.h that are the same on every system.
#include "base/os/files.h"

namespace ostrel::os {

file& file::operator=(file&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        o.h_ = none;
    }
    return *this;
}

}  // namespace ostrel::os
