#pragma once
// A capture session's lifecycle as the commands drive it: start with consent,
// live forwarding of segments, stop with drain, objection, watchdog and the
// teardowns when the window goes.
#include "capture/capture_session.h"
#include "platform/channel.h"
#include "platform/shell.h"
#include "session/handle.h"
#include "session/task.h"
#include "session/saved_copy.h"
#include "store/transcript_store.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kesu {

class SttBacklog;
class SttWorkers;

struct ConsentAck {
    std::string announce_version;
    std::uint64_t announce_shown_at_ms = 0;
    std::uint64_t acknowledged_at_ms = 0;
};

struct StartSessionArgs {
    std::optional<std::string> microphone;
    bool system_audio = false;
    std::string model_id;
    std::optional<std::string> language;
    ConsentAck consent;
};

// The consent rules; the error is the refusal text.
std::expected<void, std::string> check_consent(const ConsentAck& consent, std::uint64_t now_ms);

struct TranscriptSegment {
    std::string session_id;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string channel;  // "self", "remote" or "mixed"
    std::string text;
    SegmentKind kind = SegmentKind::Speech;
    std::optional<GapReason> reason;
};
std::optional<StoredSegment> segment_row_from_payload(const TranscriptSegment& s);

struct LiveTranscript {
    std::mutex mu;
    std::vector<TranscriptSegment> segments;
};

// How a session ends when its stop does not end it. An objection drops
// everything; a teardown keeps the meeting and still stores the segments
// already queued. Copies share the flags, which the stop's drain, the
// forwarder and the store's writes read without a lock.
class SessionCut {
public:
    void object() { cut_->store(true); }
    // Keeping is marked first: whoever sees the cut also sees that it keeps.
    void keep_meeting() {
        kept_->store(true);
        cut_->store(true);
    }
    // An objection or a teardown has taken the session.
    bool cut_short() const { return cut_->load(); }
    // That was a teardown, which keeps the meeting.
    bool keeps_meeting() const { return kept_->load(); }
    // The store's writes skip a cut session's meeting, but for a kept one's segments.
    void share_with(SessionPersistence& link) const {
        link.cut_short = cut_;
        link.kept = kept_;
    }

private:
    std::shared_ptr<std::atomic<bool>> cut_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> kept_ = std::make_shared<std::atomic<bool>>(false);
};

// Owns everything a session runs: its capture (pipeline thread and streams),
// its transcription threads and its tasks. Going away stops and joins them
// all, on whichever thread drops the last reference (never one of its own).
struct ActiveSession {
    ActiveSession() = default;
    ~ActiveSession();
    ActiveSession(const ActiveSession&) = delete;
    ActiveSession& operator=(const ActiveSession&) = delete;

    MeetingRecord meeting_record;
    std::string session_id;
    std::uint64_t start_number = 0;  // the slot's start_count when this start reserved it
    std::unique_ptr<CaptureSession> capture;  // taken by the stop
    std::shared_ptr<LostAudio> lost_audio;
    bool mic_active = false;
    bool system_active = false;
    std::shared_ptr<LiveTranscript> live_transcript;
    SessionCut cut;
    std::shared_ptr<SessionTask> forwarder;              // taken by the stop
    std::shared_ptr<SessionTask> forwarder_abort;
    std::shared_ptr<SessionTask> watchdog;
    std::shared_ptr<SttBacklog> backlog;
    std::unique_ptr<SttWorkers> stt;
    std::shared_ptr<SessionPersistence> persistence;
    // Its meeting row was written at the start; without it nothing more is
    // written (the start has said why), and an objection still purges.
    bool meeting_stored = false;
    std::shared_ptr<SavedCopy> saved_copy;
};

// Command bodies (after argument decoding).
CommandResult start_session(const SessionHandle& app, const StartSessionArgs& args);
CommandResult stop_session(const SessionHandle& app, const std::string& session_id);
CommandResult object_session(const SessionHandle& app, const std::string& session_id);

// Hooks. The window-destroyed teardown runs on the main thread; it is
// bounded (a transcription in progress is aborted) and needs nothing from it.
void handle_window_event(const SessionHandle& app, std::string_view label, platform::WindowEventKind kind);
void handle_page_load(const SessionHandle& app);
// Ends a running or finishing session and keeps its meeting, closed as
// incomplete; a start in progress is told to do the same once it has loaded.
// With `started_by`, only a session whose start reserved the slot no later
// than that count (see SessionSlot::start_count) is ended.
void end_live_session_on_exit(const SessionHandle& app, bool closed, std::optional<std::uint64_t> started_by = std::nullopt);

// The meeting `meeting_id` was deleted: the session in the slot that records
// it reports at once that its saved copy is gone. (Its store writes skip the
// meeting from the delete on; one not in the slot learns it at its next write.)
void note_meeting_deleted(const SessionHandle& app, std::string_view meeting_id);

// The tray's objection, to the session it depicts.
void object_from_tray(const SessionHandle& app, const std::string& depicted_id);

// Announces a session's state: to the listener in the program, then as the
// event "ovel://session-state" {"sessionId", "state", "micActive", "systemActive"}.
void emit_session_state(const SessionHandle& app, std::string_view id, SessionState state, bool mic, bool system);

// Timing knobs: the defaults are the product's; tests shorten them.
struct SessionTimings {
    std::chrono::milliseconds flush_period{5000};
    std::chrono::milliseconds drain_tick{1000};
    std::chrono::milliseconds stall_limit{600000};
    std::chrono::milliseconds watchdog_period{500};
};
SessionTimings& session_timings();

}  // namespace kesu
