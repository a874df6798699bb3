// `ostrel host`: the local test host that module tests talk to, one JSON line per request.
#pragma once

#include <iosfwd>
#include <string_view>

namespace ostrel::host {

// Answers request lines from in, one answer line each, until the input ends. Requests never end it: a
// request that cannot be served is answered with a trap. Throws "read: ", "write: " or "flush: " with the
// cause when a stream fails.
void serve(std::istream& in, std::ostream& out, std::string_view version);

// The `ostrel host` command: serve with the tool's version.
void serveHost(std::istream& in, std::ostream& out, std::string_view version);

}  // namespace ostrel::host
