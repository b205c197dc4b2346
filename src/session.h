#pragma once
// A capture session's lifecycle as the commands drive it: start with consent,
// live forwarding of segments, stop with drain, objection, watchdog and the
// teardowns when the window goes.
#include "capture/session.h"
#include "commands.h"
#include "platform/channel.h"
#include "saved_copy.h"
#include "store/transcript_store.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kesu {

class SttBacklog;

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

// Decodes the "args" value with the decoder's messages ("missing field `{}`", …).
std::expected<StartSessionArgs, std::string> decode_start_args(const nlohmann::json& v);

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
nlohmann::ordered_json to_json(const TranscriptSegment& s);
std::optional<StoredSegment> segment_row_from_payload(const TranscriptSegment& s);

nlohmann::ordered_json session_state_payload(std::string_view session_id, std::string_view state, bool mic,
                                             bool system);

// A task on its own thread: cancellable at its waits, awaitable from many places.
class SessionTask {
public:
    enum class End { Finished, Cancelled, Panicked };
    static std::shared_ptr<SessionTask> spawn(const char* name, std::function<void(std::stop_token)> body);
    void abort() { stop_.request_stop(); }
    bool aborted() const { return stop_.stop_requested(); }
    End wait();  // blocks until the body returned
    bool wait_for(std::chrono::milliseconds d);
    std::string failure() const;

private:
    std::stop_source stop_;
    std::shared_future<void> done_;
    std::atomic<End> end_{End::Finished};
    std::string failure_;
};

struct LiveTranscript {
    std::mutex mu;
    std::vector<TranscriptSegment> segments;
};

struct ActiveSession {
    MeetingRecord meeting_record;
    std::string session_id;
    std::unique_ptr<CaptureSession> capture;  // absent once a stop took it: finishing
    std::shared_ptr<LostAudio> lost_audio;
    bool mic_active = false;
    bool system_active = false;
    std::shared_ptr<LiveTranscript> live_transcript;
    std::shared_ptr<std::atomic<bool>> objected;
    std::shared_ptr<std::atomic<bool>> flush_on_abort;  // a kept teardown stores what is queued
    std::shared_ptr<SessionTask> forwarder;              // taken by the stop
    std::shared_ptr<SessionTask> forwarder_abort;
    std::shared_ptr<SessionTask> watchdog;
    std::shared_ptr<SttBacklog> backlog;
    std::shared_ptr<SessionPersistence> persistence;
    std::shared_ptr<SavedCopy> saved_copy;
};

// Command bodies and hooks.
CommandResult run_session_command(AppHandle& app, std::string_view cmd, const nlohmann::json& args);
CommandResult start_session(AppHandle& app, const StartSessionArgs& args);
CommandResult stop_session(AppHandle& app, const std::string& session_id);
CommandResult object_session(AppHandle& app, const std::string& session_id);
CommandResult list_devices(AppHandle& app);

void handle_window_event(AppHandle& app, std::string_view label, platform::WindowEventKind kind);
void handle_page_load(AppHandle& app);
void end_live_session_on_exit(AppHandle& app, bool closed);

void show_main_window(AppHandle& app);
void request_tray_objection(AppHandle& app);
void object_from_tray(AppHandle& app, const std::string& depicted_id);

// Timing knobs: the defaults are the product's; tests shorten them.
struct SessionTimings {
    std::chrono::milliseconds flush_period{5000};
    std::chrono::milliseconds drain_tick{1000};
    std::chrono::milliseconds stall_limit{600000};
    std::chrono::milliseconds watchdog_period{500};
};
SessionTimings& session_timings();

}  // namespace kesu
