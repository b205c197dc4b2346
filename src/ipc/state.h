#pragma once
// The application state every command reaches, and the handle through which
// command bodies and hooks reach the state, the shell and the tray. Each room
// below gets only its own narrow handle, made from this one.
#include "checkin/checkin.h"
#include "models/download.h"
#include "platform/heavy_work.h"
#include "platform/messages.h"
#include "platform/shell.h"
#include "probe/state.h"
#include "session/handle.h"
#include "store/transcript_store.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace kesu {

class HttpClient;
class TrayRuntime;
class TrayFacility;

struct OvelState {
    std::filesystem::path models_dir;
    std::shared_ptr<HttpClient> http_client;
    ActiveDownloads active_downloads;
    DownloadSettings downloads = DownloadSettings::defaults();
    SessionSlot session_slot;
    std::variant<StoreHandle, std::string> store;  // the handle, or the open error's text
    std::filesystem::path app_data_dir;
    ProbeState probe;
    // Set first in the ordered shutdown, once the window loop has returned:
    // long tasks (downloads, the probe, the check-in) read it and end early
    // so the program can exit; a session start refuses.
    std::atomic<bool> stopping{false};
    // The check-in loop of a release build, set by setup and reset on the
    // main thread in the ordered shutdown.
    std::unique_ptr<CheckinRunner> checkin;
    // No probe beside a session: a session start stops a measurement, and a
    // measurement does not begin while the slot holds a session.
    HeavyWorkGate heavy_work{[this] { return session_holds_slot(session_slot); },
                             [this] { probe.stop.store(true); }};

    OvelState() = default;
    OvelState(const OvelState&) = delete;
    OvelState& operator=(const OvelState&) = delete;

    const StoreHandle* store_handle() const { return std::get_if<StoreHandle>(&store); }

    operator DownloadServices() { return {models_dir, http_client, active_downloads, downloads, stopping}; }
};

// What every command body and hook reaches: the shell, the state, the tray.
// It converts to the narrow handle of the session and of the probe.
struct AppHandle {
    platform::Shell* shell = nullptr;
    std::shared_ptr<OvelState> state;
    std::shared_ptr<TrayRuntime> tray;
    std::shared_ptr<TrayFacility> tray_facility;
    std::string identifier;
    // Broadcasts an event to every web view and the program's own listeners;
    // the window shell's emit in the program, a recorder in tests.
    EventEmitter emit;

    std::expected<void, std::string> emit_event(std::string_view name, const nlohmann::ordered_json& payload) const {
        return emit_through(emit, name, payload);
    }

    operator SessionHandle() const;
    operator ProbeHandle() const;
};

}  // namespace kesu
