// How stored values read as text, in the database and in the JSON the page
// receives.
#include "store/transcript_store.h"

#include <nlohmann/json.hpp>

namespace kesu {

// Any value other than Desktop reads as "bot", so a new source needs its own branch here. The kind
// and gap reason conversions below work the same way.
std::string_view to_text(MeetingSource v) { return v == MeetingSource::Desktop ? "desktop" : "bot"; }
std::string_view to_text(SegmentKind v) { return v == SegmentKind::Speech ? "speech" : "gap"; }
// insert_segments stores these words in the segments table, so changing one would leave existing
// rows with the old spelling.
std::string_view to_text(SegmentChannel v) {
    switch (v) {
        case SegmentChannel::Self: return "self";
        case SegmentChannel::Remote: return "remote";
        case SegmentChannel::Mixed: return "mixed";
    }
    // Satisfies the compiler for values outside the enum.
    return "mixed";
}
std::string_view to_text(GapReason v) { return v == GapReason::SttStalled ? "sttStalled" : "sttFailed"; }
std::string_view to_text(PushState v) {
    switch (v) {
        case PushState::Pending: return "pending";
        case PushState::InFlight: return "in_flight";
        case PushState::Done: return "done";
        case PushState::Failed: return "failed";
    }
    return "failed";
}
std::string_view to_text(PurgeVerdict v) {
    switch (v) {
        case PurgeVerdict::Destroyed: return "destroyed";
        case PurgeVerdict::BytesRemain: return "bytesRemain";
        case PurgeVerdict::NotDestroyed: return "notDestroyed";
    }
    // An unexpected value falls back to the verdict that claims no destruction.
    return "notDestroyed";
}

void to_json(nlohmann::ordered_json& j, const MeetingListEntry& e) {
    // ordered_json keeps keys in the order they are added, so the assignments below set the order
    // in the output.
    j = nlohmann::ordered_json::object();
    j["id"] = e.id;
    j["startedAtMs"] = e.started_at_ms;
    // The key is present even without an end time, with null as its value, so a reader can tell it
    // from a missing field.
    j["endedAtMs"] = e.ended_at_ms ? nlohmann::ordered_json(*e.ended_at_ms) : nlohmann::ordered_json(nullptr);
    j["segmentCount"] = e.segment_count;
    j["complete"] = e.complete;
}

void to_json(nlohmann::ordered_json& j, const TranscriptRow& r) {
    j = nlohmann::ordered_json::object();
    j["seq"] = r.seq;
    j["startMs"] = r.start_ms;
    j["endMs"] = r.end_ms;
    j["channel"] = r.channel;
    j["text"] = r.text;
    j["kind"] = to_text(r.kind);
    // Null when the row has no reason, which the segment rules require of speech rows.
    j["reason"] = r.reason ? nlohmann::ordered_json(to_text(*r.reason)) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const PurgeReport& r) {
    j = nlohmann::ordered_json::object();
    j["existed"] = r.existed;
    j["bytesDestroyed"] = r.bytes_destroyed;
    // Carries the text explaining what remained, or null if the report has none.
    j["residueReason"] = r.residue_reason ? nlohmann::ordered_json(*r.residue_reason) : nlohmann::ordered_json(nullptr);
}

}  // namespace kesu
