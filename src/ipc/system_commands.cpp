// The installation id and the audio device list.
#include "capture/stream.h"
#include "checkin/install_id.h"
#include "ipc/handlers.h"
#include "platform/dirs.h"
#include "platform/runtime.h"

#include <fmt/format.h>

namespace kesu::ipc {


// An Inline command, so the id is read or created on the calling thread. Both failures answer with
// a fixed text that does not carry the cause.
KESU_HANDLER(install_id) {
    auto dir = app_config_dir(app.identifier);
    if (!dir) return std::unexpected(std::string("no app config dir"));
    auto id = read_or_create_install_id(*dir);
    if (!id) return std::unexpected(std::string("could not read the install id"));
    return nlohmann::ordered_json(*id);
}

// Devices keep the order in which they were enumerated, and none at all gives []. The task returns
// a plain array, so there is a single error level to check, unlike the store commands.
KESU_HANDLER(list_devices) {
    auto r = runtime()
                 .spawn_blocking([] {
                     auto arr = nlohmann::ordered_json::array();
                     for (auto& d : list_audio_devices()) {
                         nlohmann::ordered_json row;
                         row["name"] = d.name;
                         row["kind"] = std::string(audio_device_kind_name(d.kind));
                         arr.push_back(row);
                     }
                     return arr;
                 })
                 .get();
    if (!r) return std::unexpected(fmt::format("device enumeration task failed: {}", r.error()));
    return *r;
}

}  // namespace kesu::ipc
