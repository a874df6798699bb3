// Printing results and failures.
#pragma once

#include <iosfwd>

#include "base/failure.h"
#include "base/json.h"

namespace ostrel::cli {

// One compact JSON value and a line end; <, > and & are written as they are.
void writeJSON(std::ostream& out, const json::value& v);

// Prints the error (the JSON error object on out in JSON mode, else "ostrel: <message>" on err, followed
// by the usage text for usage errors) and returns its exit code.
int report(std::ostream& out, std::ostream& err, bool jsonMode, const error& e);

}  // namespace ostrel::cli
