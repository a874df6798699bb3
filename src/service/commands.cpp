#include "service/commands.h"

namespace ostrel::service {

void addCommands(cli::commandTable&) {}

}  // namespace ostrel::service
