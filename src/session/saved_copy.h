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

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kesu {

// The reason a session reports once its meeting was deleted while it ran.
inline constexpr std::string_view kMeetingDeletedText =
    "the meeting was deleted while its session was running — nothing of it is stored any more";

class SavedCopy {
public:
    // `start_error`: why the start stored no meeting; absent when it did.
    explicit SavedCopy(std::optional<std::string> start_error);

    // A write of the session failed with the store's `reason`.
    void write_failed(const SessionHandle& app, std::string_view session_id, std::string reason);

    // The session's meeting was deleted (by the user) while the session ran.
    void meeting_deleted(const SessionHandle& app, std::string_view session_id);

    // Adds "persisted" and "persistenceError" to the stop answer.
    void describe(nlohmann::ordered_json& answer) const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> error_;  // the first reason the copy is short; a delete replaces it
};

}  // namespace kesu
