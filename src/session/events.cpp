/*
 * Converts session data into the JSON payloads of the events, without keeping any state.
 * ordered_json keeps the keys in the order they are assigned. Optional values become null instead
 * of being left out, so a receiver finds the same keys in each payload of a kind.
 */
#include "session/events.h"

namespace kesu {

nlohmann::ordered_json session_state_payload(std::string_view id, std::string_view state, bool mic, bool system) {
    nlohmann::ordered_json j;
    j["sessionId"] = std::string(id);
    j["state"] = std::string(state);
    j["micActive"] = mic;
    j["systemActive"] = system;
    return j;
}

nlohmann::ordered_json to_json(const TranscriptSegment& s) {
    nlohmann::ordered_json j;
    j["sessionId"] = s.session_id;
    j["startMs"] = s.start_ms;
    j["endMs"] = s.end_ms;
    j["channel"] = s.channel;
    j["text"] = s.text;
    j["kind"] = std::string(to_text(s.kind));
    // Both branches are wrapped in ordered_json because the conditional operator needs one common
    // type. Speech from the forwarder has no reason and gives null; a gap gives its reason's text.
    j["reason"] = s.reason ? nlohmann::ordered_json(std::string(to_text(*s.reason))) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json drain_progress_payload(std::string_view session_id, const BacklogSnapshot& s) {
    nlohmann::ordered_json p;
    p["sessionId"] = std::string(session_id);
    p["pendingWindows"] = s.pending_windows;
    p["pendingAudioMs"] = s.pending_audio_ms;
    // Null means there is no estimate, which differs from an estimate of 0 ms.
    p["etaMs"] = s.eta_ms ? nlohmann::ordered_json(*s.eta_ms) : nlohmann::ordered_json(nullptr);
    p["converging"] = s.converging;
    return p;
}

nlohmann::ordered_json tray_object_payload(const std::string& id, std::string_view phase,
                                           const nlohmann::ordered_json& transcript,
                                           const nlohmann::ordered_json& reason) {
    nlohmann::ordered_json j;
    j["sessionId"] = id;
    j["phase"] = std::string(phase);
    j["transcript"] = transcript;
    j["reason"] = reason;
    return j;
}

nlohmann::ordered_json reason_json(const std::optional<std::string>& reason) {
    return reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
}

}  // namespace kesu
