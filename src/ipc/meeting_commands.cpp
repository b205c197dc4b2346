// Past meetings: list, load, delete.
#include "ipc/args.h"
#include "ipc/handlers.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "session/session.h"
#include "store/transcript_store.h"

namespace kesu::ipc {
namespace {

spdlog::logger& lg() { return log_target("kesu_ovel_lib::commands"); }

std::string store_unavailable(const std::string& open_error) {
    return fmt::format("saved meetings are not available — the local store could not be opened: {}", open_error);
}

// Blocks the caller until fn has finished on a blocking thread. The result has two levels when fn
// itself returns an expected: the outer error means the task failed, the inner one that the store
// refused.
template <class F>
auto run_store_task(F fn) {
    return runtime().spawn_blocking(std::move(fn)).get();
}

}  // namespace


KESU_HANDLER(list_meetings) {
    auto* store = app.state->store_handle();
    // A null handle means the variant holds the open error's text, so this std::get cannot throw.
    if (!store) return std::unexpected(store_unavailable(std::get<std::string>(app.state->store)));
    // The task gets its own copy of the handle. Rows are turned into JSON inside it as well, and
    // starting from array() makes an empty list answer [] instead of null.
    auto r = run_store_task([s = *store]() -> std::expected<nlohmann::ordered_json, std::string> {
        auto rows = list_meetings_task(s);
        if (!rows) return std::unexpected(rows.error().display());
        auto arr = nlohmann::ordered_json::array();
        for (auto& m : *rows) arr.push_back(make_list_entry(m));
        return arr;
    });
    if (!r) return std::unexpected(fmt::format("the store task for the meeting list failed: {}", r.error()));
    // This is the inner expected, passed on as it is: a store error keeps its own display text,
    // without the prefix used above for a failed task.
    return *r;
}

KESU_HANDLER(load_transcript) {
    auto id = arg_string(args, cmd, "meetingId");
    if (!id) return std::unexpected(id.error());
    const std::string& meeting_id = *id;
    auto* store = app.state->store_handle();
    if (!store) return std::unexpected(store_unavailable(std::get<std::string>(app.state->store)));
    // The meeting id is copied into the task under the name `id`, which there hides the decoded
    // argument outside.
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

KESU_HANDLER(purge_meeting) {
    auto id = arg_string(args, cmd, "meetingId");
    if (!id) return std::unexpected(id.error());
    const std::string& meeting_id = *id;
    auto* store = app.state->store_handle();
    if (!store) return std::unexpected(store_unavailable(std::get<std::string>(app.state->store)));
    // Returns purge_meeting_task's own result, so the two levels are checked in turn below: first
    // whether the task ran, then whether the delete succeeded.
    auto r = run_store_task([s = *store, id = meeting_id] { return purge_meeting_task(s, id); });
    if (!r) return std::unexpected(fmt::format("the purge task failed: {}", r.error()));
    // Leaving here skips note_meeting_deleted, so a failed delete does not stop a running session
    // from storing its meeting.
    if (!*r) {
        lg().error("store: meeting {} could not be deleted: {}", meeting_id, r->error());
        return std::unexpected(r->error());
    }
    const PurgeReport& report = **r;
    // A session still recording this meeting stores nothing more of it.
    note_meeting_deleted(app, meeting_id);
    if (report.bytes_destroyed)
        lg().info("store: meeting {} deleted (it existed: {})", meeting_id, report.existed);
    else
        lg().error(
            "store: meeting {} was deleted but its bytes were NOT destroyed — it may still be recoverable until a "
            "later delete succeeds: {}",
            meeting_id, report.residue_reason.value_or("no reason reported"));
    // The command resolves even when bytes_destroyed is false. That case is logged as an error but
    // is not a rejection, because the meeting itself has been deleted.
    return nlohmann::ordered_json(report);
}

}  // namespace kesu::ipc
