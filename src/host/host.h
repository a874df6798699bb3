// `ostrel host`: the local test host that module tests talk to, one JSON line per request.
#pragma once

#include <iosfwd>
#include <string_view>

namespace ostrel::host {

// Serves requests from in until it ends; throws only when the streams fail.
void serveHost(std::istream& in, std::ostream& out, std::string_view version);

}  // namespace ostrel::host
