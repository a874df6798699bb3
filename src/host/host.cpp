#include "host/host.h"

#include "base/failure.h"

namespace ostrel::host {

void serveHost(std::istream&, std::ostream&, std::string_view) { throw error("the test host is not built yet"); }

}  // namespace ostrel::host
