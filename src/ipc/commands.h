#pragma once
// The application state every command reaches, and the command dispatcher.
#include "checkin/checkin.h"
#include "models/download.h"
#include "platform/shell.h"
#include "probe/state.h"
#include "store/transcript_store.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <filesystem>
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

// The one session that is running or finishing. Held across waits by the
// session commands, so it is a plain mutex taken on runtime threads only.
struct SessionSlot {
    std::mutex mu;
    std::shared_ptr<ActiveSession> active;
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
    // Set once the window loop has returned: long tasks (downloads, the probe,
    // the check-in) read it and end early so the program can exit.
    std::atomic<bool> stopping{false};
    // The check-in loop of a release build, set by setup and reset on the
    // main thread after the window loop returns.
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

// Argument decoding with the dispatcher's refusal texts.
std::expected<std::string, std::string> arg_string(const nlohmann::json& args, std::string_view cmd,
                                                   std::string_view key);

// The thirteen command names.
bool is_known_command(std::string_view cmd);

// Runs one command body to completion on the calling thread (tests use this
// to drive commands without a window).
CommandResult run_command(AppHandle& app, std::string_view cmd, const nlohmann::json& args);

// The shell's command hook: inline commands answer at once, the others run
// as runtime tasks. False for an unknown name.
bool invoke_handler(AppHandle& app, platform::CommandMessage& message);

// Meeting commands.
CommandResult list_meetings(AppHandle& app);
CommandResult load_transcript(AppHandle& app, const std::string& meeting_id);
CommandResult purge_meeting_command(AppHandle& app, const std::string& meeting_id);

}  // namespace kesu
