// Start, stop and objection of a session: argument decoding, then the
// session controller.
#include "ipc/args.h"
#include "ipc/handlers.h"
#include "session/session.h"

namespace kesu::ipc {


KESU_HANDLER(start_session) {
    auto decoded = arg_start_session(args, cmd);
    if (!decoded) return std::unexpected(decoded.error());
    return kesu::start_session(app, *decoded);
}

KESU_HANDLER(stop_session) {
    auto id = arg_string(args, cmd, "sessionId");
    if (!id) return std::unexpected(id.error());
    return kesu::stop_session(app, *id);
}

KESU_HANDLER(object_session) {
    auto id = arg_string(args, cmd, "sessionId");
    if (!id) return std::unexpected(id.error());
    return kesu::object_session(app, *id);
}

}  // namespace kesu::ipc
