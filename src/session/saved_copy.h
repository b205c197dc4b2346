#pragma once
// Whether a session's saved copy holds everything the session produced. A
// store write that fails after the start stored the meeting makes the copy
// short: the first such failure is announced at once with the event
// "ovel://persistence" {"sessionId", "persistenceError"}, and the stop answer
// carries "persisted" and "persistenceError". A meeting deleted while its
// session runs is gone for good: that is reported once, overriding any
// earlier reason, and nothing later changes it.
#include "session/handle.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kesu {

// The reason a session reports once its meeting was deleted while it ran.
inline constexpr std::string_view kMeetingDeletedText =
    "the meeting was deleted while its session was running — nothing of it is stored any more";

// What a session's store write came to, as its saved copy hears it.
struct WriteReport {
    enum class Kind { Written, Objected, Deleted, Failed };
    Kind kind = Kind::Written;
    std::string reason;  // why nothing was written; empty when it was
};

// How a caller words one kind of store write in the log: each line follows
// "session <id>: ", and an empty one is not logged.
struct WriteWording {
    std::string_view task;    // in "the store task for <task> failed", the reason when the task did not run
    std::string task_failed;  // logged instead of that reason, with the task's error
    std::string failed;       // logged with the store's error
    std::string written;
    std::string objected;
    std::string deleted;
    spdlog::level::level_enum level = spdlog::level::info;  // of the last three
};

using StoreWriteResult = std::expected<std::expected<WriteOutcome, StoreError>, std::string>;

// Judges a store write of the session `session_id` and logs it as worded. A
// task that did not run marks the store as failed (the store marks its own
// failures).
WriteReport judge_store_write(const StoreWriteResult& result, SessionPersistence& link, std::string_view session_id,
                              const WriteWording& words);

class SavedCopy {
public:
    // `start_error`: why the start stored no meeting; absent when it did.
    explicit SavedCopy(std::optional<std::string> start_error);

    // A write of the session failed with the store's `reason`.
    void write_failed(const SessionHandle& app, std::string_view session_id, std::string reason);

    // The session's meeting was deleted (by the user) while the session ran.
    void meeting_deleted(const SessionHandle& app, std::string_view session_id);

    // A write after the start: a failure makes the copy short, a deleted
    // meeting is gone, a write skipped for an objection tells nothing.
    void report(const SessionHandle& app, std::string_view session_id, const WriteReport& write);

    // Adds "persisted" and "persistenceError" to the stop answer.
    void describe(nlohmann::ordered_json& answer) const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> error_;  // the first reason the copy is short; a delete replaces it
};

}  // namespace kesu
