#include "ipc/commands.h"

#include "checkin/install_id.h"
#include "models/download_command.h"
#include "models/manager.h"
#include "platform/dirs.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "probe/probe_commands.h"
#include "session/session.h"
#include "tray/tray.h"

#include <array>

namespace kesu {
namespace {

spdlog::logger& lg() { return log_target("kesu_ovel_lib::commands"); }

constexpr std::array<std::string_view, 13> kCommands = {
    "ovel_install_id",     "ovel_set_tray_language", "ovel_start_session", "ovel_stop_session",
    "ovel_object_session", "ovel_list_meetings",     "ovel_load_transcript", "ovel_purge_meeting",
    "ovel_list_devices",   "ovel_list_models",       "ovel_download_model", "ovel_probe_state",
    "ovel_start_probe",
};

std::string store_unavailable(const std::string& open_error) {
    return fmt::format("saved meetings are not available — the local store could not be opened: {}", open_error);
}

CommandResult install_id(AppHandle& app) {
    auto dir = app_config_dir(app.identifier);
    if (!dir) return std::unexpected(std::string("no app config dir"));
    auto id = read_or_create_install_id(*dir);
    if (!id) return std::unexpected(std::string("could not read the install id"));
    return nlohmann::ordered_json(*id);
}

template <class F>
auto run_store_task(F fn) {
    return runtime().spawn_blocking(std::move(fn)).get();
}

}  // namespace

std::expected<std::string, std::string> arg_string(const nlohmann::json& args, std::string_view cmd,
                                                   std::string_view key) {
    auto it = args.find(key);
    if (it == args.end()) return std::unexpected(fmt::format("command {} missing required key {}", cmd, key));
    if (!it->is_string())
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string",
                                           key, cmd, it->type_name()));
    return it->get<std::string>();
}

bool is_known_command(std::string_view cmd) {
    for (auto c : kCommands)
        if (c == cmd) return true;
    return false;
}

CommandResult list_meetings(AppHandle& app) {
    auto* store = app.state->store_handle();
    if (!store) return std::unexpected(store_unavailable(std::get<std::string>(app.state->store)));
    auto r = run_store_task([s = *store]() -> std::expected<nlohmann::ordered_json, std::string> {
        auto rows = list_meetings_task(s);
        if (!rows) return std::unexpected(rows.error().display());
        auto arr = nlohmann::ordered_json::array();
        for (auto& m : *rows) arr.push_back(make_list_entry(m));
        return arr;
    });
    if (!r) return std::unexpected(fmt::format("the store task for the meeting list failed: {}", r.error()));
    return *r;
}

CommandResult load_transcript(AppHandle& app, const std::string& meeting_id) {
    auto* store = app.state->store_handle();
    if (!store) return std::unexpected(store_unavailable(std::get<std::string>(app.state->store)));
    auto r = run_store_task([s = *store, id = meeting_id]() -> std::expected<nlohmann::ordered_json, std::string> {
        auto rows = load_transcript_task(s, id);
        if (!rows) return std::unexpected(rows.error().display());
        auto arr = nlohmann::ordered_json::array();
        for (auto& row : *rows) arr.push_back(row);
        return arr;
    });
    if (!r) return std::unexpected(fmt::format("the store task for the transcript failed: {}", r.error()));
    return *r;
}

CommandResult purge_meeting_command(AppHandle& app, const std::string& meeting_id) {
    auto* store = app.state->store_handle();
    if (!store) return std::unexpected(store_unavailable(std::get<std::string>(app.state->store)));
    auto r = run_store_task([s = *store, id = meeting_id] { return purge_meeting_task(s, id); });
    if (!r) return std::unexpected(fmt::format("the purge task failed: {}", r.error()));
    if (!*r) {
        lg().error("store: meeting {} could not be deleted: {}", meeting_id, r->error());
        return std::unexpected(r->error());
    }
    const PurgeReport& report = **r;
    if (report.bytes_destroyed)
        lg().info("store: meeting {} deleted (it existed: {})", meeting_id, report.existed);
    else
        lg().error(
            "store: meeting {} was deleted but its bytes were NOT destroyed — it may still be recoverable until a "
            "later delete succeeds: {}",
            meeting_id, report.residue_reason.value_or("no reason reported"));
    return nlohmann::ordered_json(report);
}

CommandResult run_command(AppHandle& app, std::string_view cmd, const nlohmann::json& args) {
    if (cmd == "ovel_install_id") return install_id(app);
    if (cmd == "ovel_set_tray_language") {
        auto lang = arg_string(args, cmd, "lang");
        if (!lang) return std::unexpected(lang.error());
        auto r = set_tray_language(*app.tray, *app.tray_facility, *lang);
        if (!r) return std::unexpected(r.error());
        return nlohmann::ordered_json(nullptr);
    }
    if (cmd == "ovel_list_meetings") return list_meetings(app);
    if (cmd == "ovel_load_transcript" || cmd == "ovel_purge_meeting") {
        auto id = arg_string(args, cmd, "meetingId");
        if (!id) return std::unexpected(id.error());
        return cmd == "ovel_load_transcript" ? load_transcript(app, *id) : purge_meeting_command(app, *id);
    }
    if (cmd == "ovel_probe_state") return probe_state_command(app);
    if (cmd == "ovel_start_session" || cmd == "ovel_stop_session" || cmd == "ovel_object_session" ||
        cmd == "ovel_list_devices")
        return run_session_command(app, cmd, args);
    if (cmd == "ovel_list_models") {
        // A download in progress shows the bytes written so far; the list reads only the disk.
        auto r = runtime().spawn_blocking([dir = app.state->models_dir] { return list_models(dir); }).get();
        if (!r) return std::unexpected(fmt::format("model list task failed: {}", r.error()));
        if (!*r) return std::unexpected(display_model_error(r->error()));
        return **r;
    }
    if (cmd == "ovel_download_model") return download_model_command(app, args);
    if (cmd == "ovel_start_probe") return start_probe_command(app, args);
    return std::unexpected(fmt::format("Command {} not found", cmd));
}

bool invoke_handler(AppHandle& app, platform::CommandMessage& message) {
    if (!is_known_command(message.cmd)) return false;
    auto answer = [](platform::Responder& r, const CommandResult& result) {
        if (result) r.resolve(*result);
        else r.reject(result.error());
    };
    if (message.cmd == "ovel_install_id" || message.cmd == "ovel_set_tray_language") {
        answer(message.responder, run_command(app, message.cmd, message.args));
        return true;
    }
    runtime().spawn([app, cmd = message.cmd, args = message.args, responder = message.responder]() mutable {
        CommandResult result;
        try {
            result = run_command(app, cmd, args);
        } catch (const std::exception& e) {
            result = std::unexpected(fmt::format("command `{}` failed: {}", cmd, e.what()));
        }
        if (result) responder.resolve(*result);
        else responder.reject(result.error());
    });
    return true;
}

}  // namespace kesu
