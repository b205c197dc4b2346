/*
 * Maps each command name to its handler and decides on which thread the handler runs. A call from
 * the shell is looked up in the table, then either answered before invoke_handler returns or
 * handed to the runtime as a task that answers later. run_command uses the same table but ignores
 * where a row should run and calls the handler directly.
 */
#include "ipc/commands.h"

#include "ipc/handlers.h"
#include "platform/runtime.h"

#include <fmt/format.h>

#include <array>

namespace kesu {
namespace {

// Rows have static storage, so a pointer from find_command stays valid inside tasks that outlive
// the call. A handler that blocks on the runtime or on slow work should not be Inline, as it would
// hold up the calling thread.
constexpr std::array kCommands = {
    CommandRow{"ovel_install_id", RunsOn::Inline, ipc::install_id},
    CommandRow{"ovel_set_tray_language", RunsOn::Inline, ipc::set_tray_language},
    CommandRow{"ovel_start_session", RunsOn::Task, ipc::start_session},
    CommandRow{"ovel_stop_session", RunsOn::LongTask, ipc::stop_session},
    CommandRow{"ovel_object_session", RunsOn::Task, ipc::object_session},
    CommandRow{"ovel_list_meetings", RunsOn::Task, ipc::list_meetings},
    CommandRow{"ovel_load_transcript", RunsOn::Task, ipc::load_transcript},
    CommandRow{"ovel_purge_meeting", RunsOn::Task, ipc::purge_meeting},
    CommandRow{"ovel_list_devices", RunsOn::Task, ipc::list_devices},
    CommandRow{"ovel_list_models", RunsOn::Task, ipc::list_models},
    CommandRow{"ovel_download_model", RunsOn::LongTask, ipc::download_model},
    CommandRow{"ovel_probe_state", RunsOn::Task, ipc::probe_state},
    CommandRow{"ovel_start_probe", RunsOn::Task, ipc::start_probe},
};

void answer(platform::Responder& r, const CommandResult& result) {
    if (result) r.resolve(*result);
    else r.reject(result.error());
}

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view cmd) {
    for (const auto& row : kCommands)
        if (row.name == cmd) return &row;
    return nullptr;
}

CommandResult run_command(AppHandle& app, std::string_view cmd, const nlohmann::json& args) {
    const CommandRow* row = find_command(cmd);
    if (!row) return std::unexpected(fmt::format("Command {} not found", cmd));
    return row->handler(app, cmd, args);
}

bool invoke_handler(AppHandle& app, platform::CommandMessage& message) {
    const CommandRow* row = find_command(message.cmd);
    if (!row) return false;
    if (row->runs_on == RunsOn::Inline) {
        answer(message.responder, row->handler(app, message.cmd, message.args));
        return true;
    }
    // The message is only borrowed for this call, so the task takes its own arguments and
    // responder. The copied AppHandle shares ownership of the state and keeps it alive until the
    // task is done.
    auto task = [app, row, args = message.args, responder = message.responder]() mutable {
        CommandResult result;
        try {
            result = row->handler(app, row->name, args);
        } catch (const std::exception& e) {
            // An exception becomes a rejection here, so the page still gets an answer to its call.
            result = std::unexpected(fmt::format("command `{}` failed: {}", row->name, e.what()));
        }
        answer(responder, result);
    };
    if (row->runs_on == RunsOn::Task) {
        runtime().spawn(std::move(task));
        return true;
    }
    // Starting a thread can fail with a system_error. The task has been moved from by then, but
    // message.responder was copied into it, not moved, and can still reject. The result stays true
    // because the command name was known.
    try {
        runtime().spawn_long(std::move(task));
    } catch (const std::system_error& e) {
        message.responder.reject(fmt::format("command `{}` failed: {}", row->name, e.code().message()));
    }
    return true;
}

}  // namespace kesu
