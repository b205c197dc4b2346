// The tray: its language command, the session states it follows and its menu items.
#include "ipc/args.h"
#include "ipc/handlers.h"
#include "ipc/tray_commands.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "session/events.h"
#include "session/session.h"
#include "tray/tray.h"

namespace kesu {

namespace ipc {


// Both tray pointers are dereferenced without a test, so they must be set before this command can
// be called.
KESU_HANDLER(set_tray_language) {
    auto lang = arg_string(args, cmd, "lang");
    if (!lang) return std::unexpected(lang.error());
    auto r = kesu::set_tray_language(*app.tray, *app.tray_facility, *lang);
    if (!r) return std::unexpected(r.error());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace ipc

// Without a shell there is nothing to show. An existing window is shown directly; a missing one is
// created only if the configuration still defines "main".
void show_main_window(AppHandle& app) {
    if (!app.shell) return;
    auto& tl = log_target("kesu_ovel_lib::tray");
    if (app.shell->window_exists("main")) {
        (void)app.shell->show_or_create_window("main");
        return;
    }
    bool defined = false;
    for (auto& w : app.shell->config().windows) defined = defined || w.label == "main";
    if (!defined) {
        tl.warn("tray: no `main` window config to recreate from");
        return;
    }
    if (auto r = app.shell->show_or_create_window("main"); !r) tl.warn("tray: failed to recreate main window: {}", r.error());
}

// Acts on the session the tray depicts. With none depicted it sends no event and leaves the window
// alone.
void request_tray_objection(AppHandle& app) {
    auto& tl = log_target("kesu_ovel_lib::tray");
    auto depicted = depicted_session(*app.tray);
    if (!depicted) {
        tl.warn("tray: objection requested with no session depicted — ignored");
        return;
    }
    // Sent before the task is spawned, so that "requested" comes ahead of whatever the objection
    // itself reports. A failed emit is only logged and the objection goes on.
    if (auto e = app.emit_event("ovel://tray-object", tray_object_payload(*depicted, "requested", nullptr, nullptr)); !e)
        tl.warn("tray: failed to emit objection request: {}", e.error());
    // The task owns copies of the handle and the id, as it may run after this function has
    // returned.
    runtime().spawn([app, id = *depicted]() mutable { object_from_tray(app, id); });
    show_main_window(app);
    tl.info("tray: objection requested for session {}", *depicted);
}

}  // namespace kesu
