// The capability probe's state and its start.
#include "ipc/handlers.h"
#include "probe/probe_commands.h"

namespace kesu::ipc {


KESU_HANDLER(probe_state) { return probe_state_command(app); }

KESU_HANDLER(start_probe) { return start_probe_command(app, args); }

}  // namespace kesu::ipc
