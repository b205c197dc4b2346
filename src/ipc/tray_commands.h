#pragma once
// What the tray's menu items do (on the main thread).
#include "ipc/state.h"
#include "session/handle.h"

namespace kesu {

void show_main_window(AppHandle& app);
// Announces the objection, runs it as a runtime task and shows the window.
void request_tray_objection(AppHandle& app);

}  // namespace kesu
