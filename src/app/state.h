#pragma once
// The application state every command reaches, and the handle through which
// command bodies, hooks and session tasks reach the state, the shell and the tray.
#include "checkin/checkin.h"
#include "models/download.h"
#include "platform/shell.h"
#include "probe/state.h"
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
struct ActiveSession;

// The one session that is starting, running or finishing. The lock is held
// only to read or replace these fields, never across a wait, so the main
// thread may take it.
struct SessionSlot {
    std::mutex mu;
    std::shared_ptr<ActiveSession> active;
    // A start has reserved the slot and is loading without the lock.
    bool starting = false;
    // The window went (or the program is stopping) during that start: the
    // start ends its session as that teardown would. True: the window was
    // closed; false: the page reloaded.
    std::optional<bool> end_when_started;
    // Counts the starts that reserved the slot; each session keeps its number,
    // so an exit heard before a start never ends what that start opens.
    std::uint64_t start_count = 0;
};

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

    const StoreHandle* store_handle() const { return std::get_if<StoreHandle>(&store); }
};

// What every command body and hook reaches: the shell, the state, the tray.
struct AppHandle {
    platform::Shell* shell = nullptr;
    std::shared_ptr<OvelState> state;
    std::shared_ptr<TrayRuntime> tray;
    std::shared_ptr<TrayFacility> tray_facility;
    std::string identifier;
    // Broadcasts an event to every web view and the program's own listeners;
    // the window shell's emit in the program, a recorder in tests.
    std::function<std::expected<void, std::string>(std::string_view, const nlohmann::ordered_json&)> emit;

    std::expected<void, std::string> emit_event(std::string_view name, const nlohmann::ordered_json& payload) const {
        if (!emit) return std::unexpected(std::string("no event sink"));
        return emit(name, payload);
    }
};

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

}  // namespace kesu
