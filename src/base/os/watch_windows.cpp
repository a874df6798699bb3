// The Windows side of base/os/watch.h: no notifier; module test --watch looks at the files (polling), which
// needs nothing of the system and sees what ReadDirectoryChangesW would.
#include "base/os/watch.h"

namespace ostrel::os {

std::unique_ptr<directoryNotifier> directoryNotifier::open() { return nullptr; }

}  // namespace ostrel::os
