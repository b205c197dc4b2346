// The model catalogue with each model's status on disk, and downloads.
#include "ipc/handlers.h"
#include "ipc/download_command.h"
#include "models/manager.h"
#include "platform/runtime.h"

#include <fmt/format.h>

namespace kesu::ipc {


KESU_HANDLER(list_models) {
    // A download in progress shows the bytes written so far; the list reads only the disk.
    auto r = runtime().spawn_blocking([dir = app.state->models_dir] { return kesu::list_models(dir); }).get();
    if (!r) return std::unexpected(fmt::format("model list task failed: {}", r.error()));
    if (!*r) return std::unexpected(display_model_error(r->error()));
    return **r;
}

KESU_HANDLER(download_model) { return download_model_command(app, args); }

}  // namespace kesu::ipc
