// The tool's version, the one build setting that differs between a development and a release build. It is
// alone in this file so that nothing else depends on it at compile time.
#include "base/constants.h"

#ifndef OSTREL_CLI_VERSION
#define OSTREL_CLI_VERSION "dev"
#endif

namespace ostrel {

const std::string_view cliVersion = OSTREL_CLI_VERSION;

}  // namespace ostrel
