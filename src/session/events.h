#pragma once
// The payloads of the events a session emits.
#include "session/session.h"
#include "stt/worker.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kesu {

// "ovel://session-state"
nlohmann::ordered_json session_state_payload(std::string_view session_id, std::string_view state, bool mic,
                                             bool system);
// "ovel://transcript-segment", and a segment in the stop's answer.
nlohmann::ordered_json to_json(const TranscriptSegment& s);
// "ovel://drain-progress"
nlohmann::ordered_json drain_progress_payload(std::string_view session_id, const BacklogSnapshot& s);
// "ovel://tray-object"
nlohmann::ordered_json tray_object_payload(const std::string& session_id, std::string_view phase,
                                           const nlohmann::ordered_json& transcript,
                                           const nlohmann::ordered_json& reason);
// A reason text, or null.
nlohmann::ordered_json reason_json(const std::optional<std::string>& reason);

}  // namespace kesu
