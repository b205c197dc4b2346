/*
 * Brings up a capture session in one pass: it checks the consent, reserves the single session
 * slot, loads the speech engine, opens the capture, writes the meeting row and hands the assembled
 * session to the slot. The slot's lock is held only to reserve and to hand over; in between, the
 * phase Starting keeps other starts out. Once the slot is reserved, a refusal frees it through
 * SlotReservation. A meeting that cannot be stored does not fail the start: the session runs and
 * its result says that nothing is saved.
 */
#include "session/internal.h"

#include "models/manager.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "stt/engine.h"
#include "stt/threads.h"

#include <cctype>
#include <ctime>

namespace kesu {

using namespace session_detail;

namespace {

// Two starts within the same millisecond still get different session ids, since this number ends
// the id.
std::atomic<std::uint64_t> g_session_counter{0};

// The time is in UTC with the milliseconds cut off: 1500 gives "1970-01-01T00:00:01Z". A time that
// gmtime_r cannot break down becomes its plain digits instead.
std::string format_title(std::uint64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (!gmtime_r(&secs, &tm)) return std::to_string(ms);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}


// The slot reserved by a start: a start that fails frees it on any path.
class SlotReservation {
public:
    // The caller has already set the phase to Starting and released the lock; the destructor takes
    // that lock itself, so it must not run while the lock is held.
    explicit SlotReservation(SessionSlot& slot) : slot_(slot) {}
    ~SlotReservation() {
        // After a hand-over the slot belongs to the running session, so the destructor must leave
        // it alone.
        if (!held_) return;
        std::lock_guard lk(slot_.mu);
        // The returned end request is dropped here: the start failed, so there is no session left
        // to end.
        release_locked();
    }
    SlotReservation(const SlotReservation&) = delete;
    SlotReservation& operator=(const SlotReservation&) = delete;

    // With the slot's lock held: hands the slot to `session` (or frees it)
    // and returns whether (and how) the window went during the start.
    std::optional<bool> release_locked(std::shared_ptr<ActiveSession> session = nullptr) {
        held_ = false;
        // The phase is chosen before the move on the next line; afterwards `session` would be null
        // and the phase would come out as Idle.
        slot_.phase = session ? SessionPhase::Capturing : SessionPhase::Idle;
        slot_.active = std::move(session);
        // Taking the request out also clears it, so it cannot end a later session. Empty means
        // that nothing happened, true that the window was closed, false that the page was
        // reloaded.
        return std::exchange(slot_.end_when_started, std::nullopt);
    }

private:
    SessionSlot& slot_;
    bool held_ = true;
};

}  // namespace

// ---- start ---------------------------------------------------------------------------

CommandResult start_session(const SessionHandle& app, const StartSessionArgs& args) {
    auto& state = *app.state;
    std::uint64_t now = now_ms();
    // Checked before the slot is touched, so a refused consent leaves a running session as it is.
    if (auto r = check_consent(args.consent, now); !r) return std::unexpected(r.error());
    lg().info("consent acknowledged (announce v{}, shown at {} ms, acknowledged at {} ms)",
              args.consent.announce_version, args.consent.announce_shown_at_ms, args.consent.acknowledged_at_ms);

    // Reserve the slot; the loading below runs without its lock.
    std::uint64_t start_number = 0;
    {
        std::lock_guard slot(state.session_slot.mu);
        auto& sl = state.session_slot;
        if (state.stopping.load()) return std::unexpected(std::string("the program is shutting down"));
        // Tested ahead of the general case below, because a draining session calls for different
        // advice than a running one.
        if (sl.phase == SessionPhase::Draining)
            return std::unexpected(
                std::string("the previous session is still finishing — wait for it to end, or object to it"));
        if (sl.phase != SessionPhase::Idle)
            return std::unexpected(std::string("a capture session is already running — stop it first"));
        sl.phase = SessionPhase::Starting;
        sl.end_when_started.reset();
        // Raised under the same lock that sets the phase, so an exit can tell starts apart: a page
        // load that noted count 4 may end start 4 but leaves start 5 alone.
        start_number = ++sl.start_count;
    }
    // Being declared before the engine, the tasks and the capture, this is destroyed after them:
    // when a start fails, the slot turns Idle only once they are gone.
    SlotReservation reservation{state.session_slot};
    auto status = weights_status(state.models_dir, args.model_id);
    if (!status) return std::unexpected(status.error().display());
    if (status->kind != WeightsStatus::Kind::Downloaded)
        return std::unexpected(
            fmt::format("model `{}` is not downloaded — download it before starting a session", args.model_id));
    auto path = model_file_path(state.models_dir, args.model_id);
    if (!path) return std::unexpected(fmt::format("unknown model `{}`", args.model_id));

    SttEngineConfig cfg;
    cfg.language = args.language;
    cfg.n_threads = stt_thread_count();
    cfg.gpu_device = 0;
    cfg.gpu = false;
    cfg.flash_attn = false;
    // The result has two layers: the outer one fails when the pool's task failed, the inner one
    // when the engine could not be loaded. Both are checked before the engine is moved out.
    auto loaded = on_blocking_pool([p = *path, cfg] { return load_stt_engine(p, cfg); });
    if (!loaded) return std::unexpected(fmt::format("stt engine load task failed: {}", loaded.error()));
    if (!*loaded) return std::unexpected(loaded->error().display());
    std::shared_ptr<SttEngine> engine = std::move(**loaded);

    // The session's tasks get their threads now: once the capture has
    // started, nothing that can fail is left, so no meeting is opened for a
    // start that then fails.
    std::shared_ptr<SessionTask> forwarder, watchdog;
    try {
        // Both threads sleep until run() gives them a body. If the capture refuses below,
        // releasing the tasks stops and joins them with nothing run.
        forwarder = SessionTask::prepare("kesu-ovel-fwd");
        watchdog = SessionTask::prepare("kesu-ovel-watch");
    } catch (const std::system_error& e) {
        lg().error("could not create the session's task threads: {}", e.code().message());
        return std::unexpected(fmt::format("could not start the session's tasks: {}", e.code().message()));
    }

    // Marked as starting above, so a probe that begins from now on sees it;
    // one already running stops now that this start's checks have passed.
    state.heavy_work.session_claims();
    auto started = start_capture_session(args.microphone, args.system_audio, kLiveWindowMaxWindows, kLiveWindowMaxBytes);
    if (!started) return std::unexpected(started.error().display());
    auto capture = std::make_unique<CaptureSession>(std::move(*started));
    Receiver<SpeechWindow> windows = std::move(*capture->take_speech_windows());

    std::uint64_t seq = g_session_counter.fetch_add(1);
    std::string id = fmt::format("ovel-{}-{}", now_ms(), seq);
    auto session = std::make_shared<ActiveSession>();
    session->session_id = id;
    session->start_number = start_number;
    session->live_transcript = std::make_shared<LiveTranscript>();
    // These flags come from the opened capture rather than from the arguments, and they are what
    // the events and the command's result report.
    session->mic_active = capture->mic_live;
    session->system_active = capture->system_live;
    session->lost_audio = capture->lost_audio;

    MeetingRecord rec;
    rec.id = id;
    // The clock is read again here, so the time spent loading the engine does not count as part of
    // the meeting.
    rec.started_at = static_cast<std::int64_t>(now_ms());
    rec.title = format_title(static_cast<std::uint64_t>(rec.started_at));
    if (args.language) {
        std::string loc(trim_unicode_space(*args.language));
        std::string lower = loc;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The locale is set only for a real language choice, and keeps its own case: " de " gives
        // "de", while " Auto " or blanks leave it unset.
        if (!loc.empty() && lower != "auto") rec.locale = loc;
    }
    rec.source = MeetingSource::Desktop;
    rec.mic_active = session->mic_active;
    rec.system_active = session->system_active;
    rec.complete = false;
    // The teardown later closes the meeting from a copy of this record, adding the end time.
    session->meeting_record = rec;

    bool meeting_written = false;
    std::string write_error;
    if (auto* store = state.store_handle()) {
        auto link = std::make_shared<SessionPersistence>();
        link->meeting_id = id;
        link->store = *store;
        // Done before the first write, so that an objection or a teardown reaches the store
        // through the same flags.
        session->cut.share_with(*link);
        session->persistence = link;
        ConsentValues consent{args.consent.announce_version, static_cast<std::int64_t>(args.consent.announce_shown_at_ms),
                              static_cast<std::int64_t>(args.consent.acknowledged_at_ms)};
        // The start waits for this write, because what follows depends on whether the row exists.
        // The task holds its own reference to the link.
        auto write = judge_store_write(
            on_blocking_pool([link, rec, consent] { return store_meeting_and_consent_task(*link, rec, consent); }), *link,
            id,
            {.task = "the meeting",
             .task_failed = {},
             .failed = "the meeting could not be stored — it will NOT be saved",
             .written = "meeting and consent record stored",
             .objected = "not stored — the session was objected to",
             .deleted = "not stored — the meeting was deleted"});
        meeting_written = write.kind == WriteReport::Kind::Written;
        write_error = std::move(write.reason);
    }

    // `state.store` holds an error text when the store did not open. That text goes first;
    // otherwise the reason of the failed write is used, and after a successful write there is no
    // error.
    const std::string* open_error = std::get_if<std::string>(&state.store);
    std::optional<std::string> persistence_error;
    if (open_error) persistence_error = *open_error;
    else if (!meeting_written) persistence_error = write_error;
    session->saved_copy = std::make_shared<SavedCopy>(persistence_error);

    auto threads = start_stt_threads(std::move(windows), engine);
    session->backlog = threads.backlog;
    session->stt = std::move(threads.workers);
    // std::function needs a body that can be copied; behind a shared pointer the receiver can be
    // captured without being copied itself.
    auto segments = std::make_shared<Receiver<SttSegment>>(std::move(threads.segments));
    session->meeting_stored = meeting_written;
    ForwardArgs fa{app, id, session->cut, session->live_transcript, segments,
                   meeting_written ? session->persistence : nullptr, session->saved_copy};
    forwarder->run([fa](std::stop_token st) { forward_transcript(fa, st); });
    // The watch ends for good if the slot does not hold this id when it looks. It waits one
    // watchdog_period first (500 ms by default), so the steps from here to the hand-over must stay
    // short.
    watchdog->run([app, id](std::stop_token st) { watch_capture_failure(app, id, st); });
    session->forwarder = std::move(forwarder);
    // A second reference, so a teardown can still abort and await the forwarder after a stop has
    // taken the first.
    session->forwarder_abort = session->forwarder;
    session->watchdog = std::move(watchdog);
    session->capture = std::move(capture);
    // Copied out because the session is moved into the slot below, where another thread may take
    // it at once.
    bool mic = session->mic_active, system = session->system_active;
    std::optional<bool> end_now;
    {
        std::lock_guard slot(state.session_slot.mu);
        end_now = reservation.release_locked(std::move(session));
    }

    // Announced outside the slot's lock and before any pending end, so listeners hear Running
    // ahead of Stopped.
    emit_session_state(app, id, SessionState::Running, mic, system);
    if (open_error) lg().error("session {}: started WITHOUT persistence — this meeting will not be saved", id);
    lg().info("session {}: started (mic={}, system={})", id, mic, system);
    // The window went while this start was loading: end it as that teardown would.
    if (end_now) end_live_session_on_exit(app, *end_now);

    nlohmann::ordered_json out;
    out["sessionId"] = id;
    out["micActive"] = mic;
    out["systemActive"] = system;
    // Only a meeting row that was really written makes the session persisted.
    out["persistenceAvailable"] = meeting_written;
    out["persistenceError"] = persistence_error ? nlohmann::ordered_json(*persistence_error) : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace kesu
