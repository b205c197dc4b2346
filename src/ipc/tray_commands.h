#pragma once
// The tray's side of the program: it follows the session's state, and what
// its menu items do (on the main thread).
#include "ipc/state.h"
#include "session/handle.h"

namespace kesu {

class TrayRuntime;
class TrayFacility;

// The program's listener of session states: running records, finishing
// finishes, stopped, stalled and failed stop recording.
void on_session_state_for_tray(TrayRuntime& tray, TrayFacility& facility, const SessionStateChange& change);

void show_main_window(AppHandle& app);
// Announces the objection, runs it as a runtime task and shows the window.
void request_tray_objection(AppHandle& app);

}  // namespace kesu
