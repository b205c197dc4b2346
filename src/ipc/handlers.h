#pragma once
// The command handlers, one file per area; the table in commands.cpp names them.
#include "ipc/state.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kesu::ipc {

// Every handler has this signature; the table calls it with the command's name.
#define KESU_HANDLER(name)                                                                           \
    CommandResult name([[maybe_unused]] AppHandle& app, [[maybe_unused]] std::string_view cmd, \
                       [[maybe_unused]] const nlohmann::json& args)

// system_commands.cpp
KESU_HANDLER(install_id);
KESU_HANDLER(list_devices);
// tray_commands.cpp
KESU_HANDLER(set_tray_language);
// session_commands.cpp
KESU_HANDLER(start_session);
KESU_HANDLER(stop_session);
KESU_HANDLER(object_session);
// meeting_commands.cpp
KESU_HANDLER(list_meetings);
KESU_HANDLER(load_transcript);
KESU_HANDLER(purge_meeting);
// model_commands.cpp
KESU_HANDLER(list_models);
KESU_HANDLER(download_model);
// probe_commands.cpp
KESU_HANDLER(probe_state);
KESU_HANDLER(start_probe);

}  // namespace kesu::ipc
