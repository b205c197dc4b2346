/*
 * Runs one capture session at a time, from start to a stop, an objection or an exit. start_session
 * checks consent, loads the model, opens the capture and fills session_slot. Audio windows go to
 * the transcription threads, and a forwarder task carries their segments into the live transcript,
 * the window's events and, in batches, the store, while a watchdog task looks for failed devices.
 * Each ending claims what it needs under the slot mutex and does its slow work after releasing it.
 * The shared flags objected and flush_on_abort tell the forwarder whether queued text is kept or
 * dropped.
 */
#include "session.h"

#include "capture/session.h"
#include "models/manager.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "stt/engine.h"
#include "stt/stream.h"
#include "stt/threads.h"
#include "tray.h"

#include <chrono>
#include <ctime>
#include <random>
#include <thread>

namespace kesu {
namespace {

spdlog::logger& lg() { return log_target("kesu_ovel_lib::commands"); }

// Wall-clock milliseconds since the Unix epoch. A clock set before the epoch gives 0 instead of
// wrapping to a huge unsigned number.
std::uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Tells sessions started within the same millisecond apart; it restarts at 0 with the process, so
// an id also needs its time part.
std::atomic<std::uint64_t> g_session_counter{0};

using CapturePtr = std::unique_ptr<CaptureSession>;

// Stops a capture session (the pipeline gets its drain time); logs a failure.
void stop_capture(CapturePtr capture, const std::string& session_id) {
    // Null is normal here: once stop_session has taken the capture, a teardown or objection of the
    // same session passes an empty pointer.
    if (!capture) return;
    auto r = stop_capture_session(std::move(*capture));
    if (!r) lg().warn("session {}: capture stop reported: {}", session_id, r.error().display());
}

// An event that cannot be delivered is logged and otherwise ignored, so the window's state never
// decides whether a session goes on or ends.
void emit_session_state(AppHandle& app, std::string_view id, std::string_view state, bool mic, bool system) {
    auto r = app.emit_event("ovel://session-state", session_state_payload(id, state, mic, system));
    if (!r) lg().warn("failed to emit session state `{}`: {}", state, r.error());
}

// Builds the default meeting title as a UTC time, cutting the milliseconds off: 61999 becomes 61 s
// and gives a title ending in 00:01:01Z. A time that gmtime_r cannot convert falls back to the
// plain number, so the title is not empty.
std::string format_title(std::uint64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (!gmtime_r(&secs, &tm)) return std::to_string(ms);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Strips white space from both ends. The casts to unsigned char are needed because std::isspace is
// undefined for negative char values, which UTF-8 bytes can be.
std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// Runs fn on the blocking pool and makes the calling thread wait for it. The result has two layers
// where fn itself returns an expected: the outer error means the task failed, the inner one is
// fn's own answer. Callers therefore test !r first and !*r after it.
template <class F>
auto on_blocking_pool(F fn) {
    return runtime().spawn_blocking(std::move(fn)).get();
}

// ---- checkpoints ----------------------------------------------------------------

// The store's reason when the batch was not stored.
std::optional<std::string> checkpoint_segments(const std::string& id, const std::shared_ptr<SessionPersistence>& link,
                                               std::vector<StoredSegment> rows, bool log_outcome = true) {
    // Counted before the rows are moved into the task; afterwards the vector no longer tells how
    // many were at stake.
    std::size_t n = rows.size();
    auto r = on_blocking_pool([link, rows = std::move(rows)]() mutable { return append_segments_task(*link, std::move(rows)); });
    // The task gave no answer, so the link is marked here. stop_session reads store_failed when it
    // closes the meeting and then does not record the stored copy as complete.
    if (!r) {
        link->store_failed = true;
        lg().error("session {}: the store task for a segment batch failed: {}", id, r.error());
        return "the store task for a segment batch failed: " + r.error();
    }
    // The store answered with an error. log_outcome only silences the log line; the reason is
    // returned either way, so the caller can still report the saved copy as short.
    if (!*r) {
        if (log_outcome)
            lg().error("session {}: {} transcript segment(s) could not be stored — the saved transcript is now short: {}",
                       id, n, r->error().display());
        return r->error().display();
    }
    // Reaching this point is no failure even if the rows were dropped: a batch refused because of
    // an objection also returns nullopt, so the user is not told of a write error.
    if (!log_outcome) return std::nullopt;
    if ((*r)->kind == WriteOutcome::Kind::Written)
        lg().debug("session {}: checkpointed {} transcript segment(s)", id, (*r)->rows);
    else
        lg().debug("session {}: {} transcript segment(s) dropped — the session was objected to", id, n);
    return std::nullopt;
}

// Hands over the whole batch and leaves pending empty for reuse, whatever the outcome. A failed
// batch is not put back, so it is not tried again on the next tick.
std::optional<std::string> flush_segment_batch(const std::string& id, const std::shared_ptr<SessionPersistence>& link,
                                               std::vector<StoredSegment>& pending, bool log_outcome = true) {
    if (pending.empty()) return std::nullopt;
    auto rows = std::move(pending);
    pending.clear();
    // A session without persistence still collects rows; they are discarded here without an error,
    // since the missing store was already reported at the start.
    if (!link) return std::nullopt;
    return checkpoint_segments(id, link, std::move(rows), log_outcome);
}

// ---- forwarding -----------------------------------------------------------------

struct ForwardArgs {
    AppHandle app;
    std::string session_id;
    // The same atomic as in the session and in its persistence link, so one store to it reaches
    // the forwarder and the writers alike.
    std::shared_ptr<std::atomic<bool>> objected;
    // Read only after an abort: true stores what is still queued, false drops it. teardown_session
    // sets it; an objection leaves it false.
    std::shared_ptr<std::atomic<bool>> flush_on_abort;
    std::shared_ptr<LiveTranscript> transcript;
    std::shared_ptr<Receiver<SttSegment>> segments;
    std::shared_ptr<SessionPersistence> persistence;
    std::shared_ptr<SavedCopy> saved_copy;
};

void forward_transcript(ForwardArgs a, std::stop_token stop) {
    // Counts segments forwarded, not rows stored; it serves the closing log line only.
    std::uint64_t count = 0;
    std::vector<StoredSegment> pending;
    // Wraps the batch write so that a failure reaches saved_copy, the session's record of whether
    // its stored transcript is short. Forwarding goes on after a failed write.
    auto flush = [&](bool log_outcome) {
        if (auto failed = flush_segment_batch(a.session_id, a.persistence, pending, log_outcome))
            a.saved_copy->write_failed(a.app, a.session_id, std::move(*failed));
    };
    // Read once, so a changed flush_period takes effect with the next session's forwarder.
    auto period = session_timings().flush_period;
    auto next_tick = std::chrono::steady_clock::now() + period;
    // Takes one segment through its three destinations: the live transcript, the window and the
    // batch for the store. The transcript comes first, so a segment whose event cannot be sent is
    // still in what stop_session returns.
    auto take = [&](SttSegment s) {
        TranscriptSegment seg{a.session_id, s.start_ms, s.end_ms, s.remote ? "remote" : "self", std::move(s.text),
                              SegmentKind::Speech, std::nullopt};
        {
            // Held only for the append. stop_session and clear_transcript use the same mutex, and
            // neither should wait for an event to be sent.
            std::lock_guard lk(a.transcript->mu);
            a.transcript->segments.push_back(seg);
        }
        if (auto r = a.app.emit_event("ovel://transcript-segment", to_json(seg)); !r)
            lg().warn("session {}: failed to emit transcript segment: {}", a.session_id, r.error());
        if (auto row = segment_row_from_payload(seg)) pending.push_back(std::move(*row));
        ++count;
    };
    for (;;) {
        // A due tick is handled before waiting again, so neither side starves.
        if (std::chrono::steady_clock::now() >= next_tick) {
            // Once an abort is requested, flushes go quiet in the log. An empty batch costs
            // nothing here, because flush_segment_batch returns before it touches the store.
            flush(!stop.stop_requested());
            next_tick = std::chrono::steady_clock::now() + period;  // missed ticks are delayed
            continue;
        }
        // Comes back with a segment, or empty because the tick is due, the channel is closed or a
        // stop was requested. The checks below tell these apart, and the stop has to be tested
        // first since it can coincide with a segment.
        auto item = a.segments->recv_until(next_tick, stop);
        if (stop.stop_requested()) {
            // Aborted. A kept teardown first stores what is already queued.
            if (a.flush_on_abort && a.flush_on_abort->load()) {
                // This segment left the queue before the abort was noticed. It is taken ahead of
                // the remaining ones, which keeps the stored order the same as the queue order.
                if (item) take(std::move(*item));
                while (auto more = a.segments->try_recv()) take(std::move(*more));
                flush(false);
            }
            return;
        }
        if (!item) {
            // Closed and empty means the transcription side is finished: this is the normal end,
            // and the last partial batch is flushed after the loop.
            if (a.segments->closed()) break;
            continue;  // tick
        }
        // Tested after receiving and before take, so a segment that arrives after an objection
        // reaches neither the transcript nor the window.
        if (a.objected->load()) break;
        take(std::move(*item));
        // The eighth pending row triggers a write without waiting for the tick, which bounds both
        // the batch and what a crash could lose during fast speech.
        if (pending.size() > 7) flush(true);
    }
    // Stores the remainder of up to seven rows after a normal end. After an objection the link
    // shares the raised flag, and a refused batch counts as dropped rather than failed.
    flush(true);
    lg().info("session {}: transcript stream ended after {} segments", a.session_id, count);
}

// ---- teardown -------------------------------------------------------------------

struct PurgeOutcome {
    PurgeVerdict verdict;
    // Empty only when the verdict is Destroyed; otherwise the text shown to the user.
    std::optional<std::string> reason;
};

// Spelling for log lines only; the commands send to_text of the verdict instead. A value outside
// the enum is logged as the worst case.
std::string_view verdict_log_name(PurgeVerdict v) {
    switch (v) {
        case PurgeVerdict::Destroyed: return "Destroyed";
        case PurgeVerdict::BytesRemain: return "BytesRemain";
        case PurgeVerdict::NotDestroyed: return "NotDestroyed";
    }
    return "NotDestroyed";
}

// Deletes the stored meeting and sorts the result into three grades: gone, deleted but with bytes
// possibly recoverable, or not deleted. Each grade short of Destroyed carries its reason to the
// caller, which must pass it on.
PurgeOutcome purge_objected_meeting(const std::shared_ptr<SessionPersistence>& link, const std::string& id) {
    auto r = on_blocking_pool([link] { return purge_objected_meeting_task(*link); });
    // With no answer from the task nothing is known about the disk, so the worst verdict is
    // reported.
    if (!r) {
        lg().error("session {}: the purge task failed — an objected meeting may still be on disk: {}", id, r.error());
        return {PurgeVerdict::NotDestroyed, r.error()};
    }
    if (*r) {
        lg().info("session {}: stored transcript purged", id);
        return {PurgeVerdict::Destroyed, std::nullopt};
    }
    auto text = r->error().display();
    // The store's error alone does not say how far the purge got; purge_verdict separates a
    // meeting that is deleted but not wiped from one still in place.
    if (purge_verdict(*r) == PurgeVerdict::BytesRemain) {
        lg().error(
            "session {}: the objected meeting was deleted but its bytes were NOT destroyed — it may still be "
            "recoverable until a later purge succeeds: {}",
            id, text);
        return {PurgeVerdict::BytesRemain, text};
    }
    lg().error("session {}: the stored transcript could NOT be purged — an objected meeting may still be on disk: {}",
               id, text);
    return {PurgeVerdict::NotDestroyed, text};
}

// Empties the transcript under its mutex and returns how many segments it held, for the log.
std::size_t clear_transcript(LiveTranscript& t) {
    std::lock_guard lk(t.mu);
    std::size_t n = t.segments.size();
    // Swapping with a temporary also releases the buffer, whereas clear() would keep the capacity
    // allocated.
    std::vector<TranscriptSegment>().swap(t.segments);
    return n;
}

// Ends a session that no command will stop. Only an objection destroys a
// meeting, so every teardown keeps it: what is already transcribed is stored
// first, then the meeting is closed as short.
void teardown_session(std::shared_ptr<ActiveSession> s, const std::string& id) {
    // Must be set before the abort: the forwarder reads it once on noticing the stop request, and
    // a late store would lose the segments still in the queue.
    s->flush_on_abort->store(true);
    if (s->forwarder_abort) {
        s->forwarder_abort->abort();
        s->forwarder_abort->wait();  // also when a draining stop holds its join handle
    }
    // Raised only after the forwarder has ended. Any earlier, its loop could leave on this flag
    // and drop the segment in hand. A stop_session still draining the same session finds the flag
    // set and returns an error instead of rows.
    s->objected->store(true);
    s->forwarder.reset();
    // Follows the forwarder's end, so windows given up here cannot still produce text for it to
    // store.
    if (s->backlog) abandon_stt_backlog(*s->backlog);
    std::size_t dropped = clear_transcript(*s->live_transcript);
    // Taking the link out of the session leaves it without persistence. The closing row is the
    // record from the start with a new end time and complete left false, because the audio was cut
    // off rather than drained.
    if (auto link = std::move(s->persistence)) {
        MeetingRecord rec = s->meeting_record;
        rec.ended_at = static_cast<std::int64_t>(now_ms());
        rec.complete = false;
        auto r = on_blocking_pool([link, rec] { return close_kept_meeting_task(*link, rec); });
        if (!r)
            lg().error(
                "session {}: the task closing the kept meeting failed — it stays in the list as if it were still "
                "running: {}",
                id, r.error());
        else if (!*r)
            lg().error(
                "session {}: the kept meeting could not be closed — it stays in the list as if it were still "
                "running: {}",
                id, r->error().display());
        else
            lg().info("session {}: stored meeting kept and closed as short", id);
    }
    // Comes after the store work, so a capture that is slow to stop does not delay closing the
    // saved meeting.
    stop_capture(std::move(s->capture), id);
    // Only requests the stop and does not wait: the watchdog may be the very thread running this
    // teardown, and waiting for itself would never return.
    if (s->watchdog) s->watchdog->abort();
    lg().info("session {}: ended (Retain stored copy), {} in-memory transcript segments dropped", id, dropped);
}

// Polls the capture's failed flag once per watchdog_period and ends the session when it is set. It
// leaves as soon as its session is no longer the one in the slot.
void watch_capture_failure(AppHandle app, std::string id, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
        {
            std::unique_lock lk(m);
            // Used as a sleep that a stop request can interrupt. Nobody notifies the variable, and
            // the constant false predicate makes spurious wake-ups go back to waiting; a timeout
            // falls through to the check.
            if (cv.wait_for(lk, stop, session_timings().watchdog_period, [] { return false; })) return;
            if (stop.stop_requested()) return;
        }
        std::shared_ptr<ActiveSession> taken;
        {
            std::lock_guard slot(app.state->session_slot.mu);
            auto& active = app.state->session_slot.active;
            // The id is compared as well, because the slot may have been emptied and filled by a
            // newer session during the sleep, which has a watchdog of its own.
            if (!active || active->session_id != id) return;
            // No capture means stop_session has taken it and is draining; a device failure no
            // longer matters then, so the loop just waits on.
            if (!active->capture || !active->capture->failed || !active->capture->failed->load()) continue;
            // Emptying the slot under the lock claims the session: a stop, objection or exit that
            // comes later finds nothing, so the teardown runs once. The teardown itself waits for
            // the store and runs after the lock is released.
            taken = std::move(active);
        }
        lg().warn("session {}: capture failure detected — ending session", id);
        // Read before the move below, after which taken is null. The failed event reports the
        // channels as they were at the start.
        bool mic = taken->mic_active, system = taken->system_active;
        // A failed device ends the session but keeps what was transcribed.
        teardown_session(std::move(taken), id);
        emit_session_state(app, id, "failed", mic, system);
        return;
    }
}

// Describes a JSON value for decoding errors, with its content where that is short: 3 becomes
// "integer `3`", while arrays and objects give only their kind.
std::string type_desc(const nlohmann::json& v) {
    if (v.is_string()) return fmt::format("string \"{}\"", v.get<std::string>());
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_null()) return "null";
    if (v.is_array()) return "sequence";
    if (v.is_object()) return "map";
    return fmt::format("{} `{}`", v.is_number_float() ? "floating point" : "integer", v.dump());
}

// Accepts non-negative integers only. 5 passes whether stored signed or unsigned, -1 is an invalid
// value, and 5.0 is an invalid type even though it is whole.
std::expected<std::uint64_t, std::string> decode_ms(const nlohmann::json& v, std::string_view) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A value built in code may hold a non-negative number as signed.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (v.is_number_integer())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
    if (v.is_number_float()) return std::unexpected(fmt::format("invalid type: floating point `{}`, expected u64", v.dump()));
    return std::unexpected(fmt::format("invalid type: {}, expected u64", type_desc(v)));
}

}  // namespace

// ---- small pieces -----------------------------------------------------------------

SessionTimings& session_timings() {
    // One process-wide set, returned by reference so it can be changed. The watchdog reads it
    // every round, the forwarder once, and stop_session copies it before draining.
    static SessionTimings t;
    return t;
}

// The form of a segment both in the live event and in the result of a stop. reason is present in
// every case, as null when there is none, so readers need not test for the key.
nlohmann::ordered_json to_json(const TranscriptSegment& s) {
    nlohmann::ordered_json j;
    j["sessionId"] = s.session_id;
    j["startMs"] = s.start_ms;
    j["endMs"] = s.end_ms;
    j["channel"] = s.channel;
    j["text"] = s.text;
    j["kind"] = std::string(to_text(s.kind));
    j["reason"] = s.reason ? nlohmann::ordered_json(std::string(to_text(*s.reason))) : nlohmann::ordered_json(nullptr);
    return j;
}

// Turns a segment into a store row. A gap is stored as Mixed with its reason and without text,
// whatever channel the payload names. Speech must be "self" or "remote"; another channel gives no
// row, and callers then skip storing it.
std::optional<StoredSegment> segment_row_from_payload(const TranscriptSegment& s) {
    StoredSegment row;
    row.start_ms = static_cast<std::int64_t>(s.start_ms);
    row.end_ms = static_cast<std::int64_t>(s.end_ms);
    if (s.kind == SegmentKind::Gap) {
        row.kind = SegmentKind::Gap;
        row.channel = SegmentChannel::Mixed;
        row.gap_reason = s.reason;
        return row;
    }
    if (s.channel == "self") row.channel = SegmentChannel::Self;
    else if (s.channel == "remote") row.channel = SegmentChannel::Remote;
    else return std::nullopt;
    row.kind = SegmentKind::Speech;
    row.text = s.text;
    return row;
}

nlohmann::ordered_json session_state_payload(std::string_view id, std::string_view state, bool mic, bool system) {
    nlohmann::ordered_json j;
    j["sessionId"] = std::string(id);
    j["state"] = std::string(state);
    j["micActive"] = mic;
    j["systemActive"] = system;
    return j;
}

// Starts a detached thread, so there is no join: the end is learned through the shared future,
// which several holders may wait on. The thread owns a reference to the task, which keeps the stop
// source and result alive even if every other holder lets go.
std::shared_ptr<SessionTask> SessionTask::spawn(const char* name, std::function<void(std::stop_token)> body) {
    auto task = std::make_shared<SessionTask>();
    auto promise = std::make_shared<std::promise<void>>();
    task->done_ = promise->get_future().share();
    std::string thread_name = name;
    std::thread([task, promise, body = std::move(body), thread_name] {
        set_thread_name(thread_name.c_str());
        try {
            body(task->stop_.get_token());
            // Decided by the stop request, not by what the body did: a body that completes its
            // work after an abort still ends as Cancelled.
            task->end_ = task->stop_.stop_requested() ? End::Cancelled : End::Finished;
        } catch (const std::exception& e) {
            // The text is written before end_, and both before the promise is fulfilled, so
            // whoever wakes from wait() can read them.
            task->failure_ = e.what();
            task->end_ = End::Panicked;
        }
        promise->set_value();
    }).detach();
    return task;
}

SessionTask::End SessionTask::wait() {
    // May be called repeatedly and from several threads; after the end it returns at once with the
    // same value.
    done_.wait();
    return end_.load();
}
// Returns true once the task has ended. A zero duration makes it a plain check without waiting.
bool SessionTask::wait_for(std::chrono::milliseconds d) { return done_.wait_for(d) == std::future_status::ready; }
// Meaningful only after wait() has returned Panicked; before that the task's thread may still be
// writing it.
std::string SessionTask::failure() const { return failure_; }

// Decodes the start arguments and stops at the first error. Missing required fields are reported
// before wrong types, while microphone and language may be absent or null. Keys it does not know
// are ignored.
std::expected<StartSessionArgs, std::string> decode_start_args(const nlohmann::json& v) {
    auto expect_obj = [](const nlohmann::json& j, std::string_view what, std::initializer_list<const char*> keys,
                         nlohmann::json& out) -> std::expected<void, std::string> {
        // A struct may also come as an array in field order. It must then have every element, with
        // null for the optional ones: five for the arguments, for example [null, true, "m", null,
        // [...]], and three for the consent.
        if (j.is_array()) {
            if (j.size() != keys.size())
                return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", j.size(), what, keys.size()));
            out = nlohmann::json::object();
            std::size_t i = 0;
            // Rebuilds the array as an object, so the field checks that follow need only one form.
            for (auto k : keys) out[k] = j[i++];
            return {};
        }
        if (!j.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected {}", type_desc(j), what));
        out = j;
        return {};
    };
    nlohmann::json o;
    if (auto r = expect_obj(v, "struct StartSessionArgs", {"microphone", "systemAudio", "modelId", "language", "consent"}, o); !r)
        return std::unexpected(r.error());
    for (auto key : {"systemAudio", "modelId", "consent"})
        if (!o.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    StartSessionArgs a;
    if (o.contains("microphone") && !o["microphone"].is_null()) {
        if (!o["microphone"].is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", type_desc(o["microphone"])));
        a.microphone = o["microphone"].get<std::string>();
    }
    if (!o["systemAudio"].is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", type_desc(o["systemAudio"])));
    a.system_audio = o["systemAudio"].get<bool>();
    if (!o["modelId"].is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", type_desc(o["modelId"])));
    a.model_id = o["modelId"].get<std::string>();
    if (o.contains("language") && !o["language"].is_null()) {
        if (!o["language"].is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", type_desc(o["language"])));
        a.language = o["language"].get<std::string>();
    }
    nlohmann::json c;
    if (auto r = expect_obj(o["consent"], "struct ConsentAck", {"announceVersion", "announceShownAtMs", "acknowledgedAtMs"}, c); !r)
        return std::unexpected(r.error());
    for (auto key : {"announceVersion", "announceShownAtMs", "acknowledgedAtMs"})
        if (!c.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!c["announceVersion"].is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", type_desc(c["announceVersion"])));
    a.consent.announce_version = c["announceVersion"].get<std::string>();
    auto shown = decode_ms(c["announceShownAtMs"], "announceShownAtMs");
    if (!shown) return std::unexpected(shown.error());
    auto ack = decode_ms(c["acknowledgedAtMs"], "acknowledgedAtMs");
    if (!ack) return std::unexpected(ack.error());
    a.consent.announce_shown_at_ms = *shown;
    a.consent.acknowledged_at_ms = *ack;
    return a;
}

// Checks that the acknowledgement is for the known announcement, comes after it was shown and is
// recent. With now at 1000000 ms, acknowledgements from 400000 to 1120000 pass, both ends
// included, as long as the announcement was shown no later.
std::expected<void, std::string> check_consent(const ConsentAck& c, std::uint64_t now) {
    std::string version = trim(c.announce_version);
    if (version.empty()) return std::unexpected(std::string("consent rejected: announceVersion must not be empty"));
    if (version != "local-v1")
        return std::unexpected(fmt::format("consent rejected: unknown announceVersion '{}'", version));
    if (c.announce_shown_at_ms == 0) return std::unexpected(std::string("consent rejected: announceShownAtMs is missing"));
    if (c.acknowledged_at_ms == 0) return std::unexpected(std::string("consent rejected: acknowledgedAtMs is missing"));
    if (c.acknowledged_at_ms < c.announce_shown_at_ms)
        return std::unexpected(std::string("consent rejected: acknowledgement precedes the announcement"));
    // Allows two minutes of clock difference. Near the top of the range the sum would wrap to a
    // small limit and refuse valid times, so it saturates.
    std::uint64_t limit = now > UINT64_MAX - 120000 ? UINT64_MAX : now + 120000;
    if (c.acknowledged_at_ms > limit)
        return std::unexpected(std::string("consent rejected: acknowledgement is in the future"));
    // An acknowledgement slightly in the future counts as age 0; the plain subtraction would wrap
    // and look extremely stale.
    std::uint64_t age = now > c.acknowledged_at_ms ? now - c.acknowledged_at_ms : 0;
    if (age > 600000)
        return std::unexpected(std::string("consent rejected: acknowledgement is stale — show the announcement again"));
    return {};
}

// ---- start ---------------------------------------------------------------------------

CommandResult start_session(AppHandle& app, const StartSessionArgs& args) {
    auto& state = *app.state;
    std::uint64_t now = now_ms();
    if (auto r = check_consent(args.consent, now); !r) return std::unexpected(r.error());
    lg().info("consent acknowledged (announce v{}, shown at {} ms, acknowledged at {} ms)",
              args.consent.announce_version, args.consent.announce_shown_at_ms, args.consent.acknowledged_at_ms);

    // Held until the finished session is in the slot, model load included. Two starts can
    // therefore not both find it empty, and stops or objections wait for a start in progress.
    std::unique_lock slot(state.session_slot.mu);
    if (auto& active = state.session_slot.active) {
        // A session without its capture is one that stop_session is still draining; it keeps the
        // slot, so the message differs from that of a running session.
        if (!active->capture)
            return std::unexpected(std::string("the previous session is still finishing — wait for it to end, or object to it"));
        return std::unexpected(std::string("a capture session is already running — stop it first"));
    }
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
    // The wait is on this thread, with the slot still locked. Nothing has been opened yet, so a
    // failed load can simply return.
    auto loaded = on_blocking_pool([p = *path, cfg] { return load_stt_engine(p, cfg); });
    if (!loaded) return std::unexpected(fmt::format("stt engine load task failed: {}", loaded.error()));
    if (!*loaded) return std::unexpected(loaded->error().display());
    std::shared_ptr<SttEngine> engine = std::move(**loaded);

    auto started = start_capture_session(args.microphone, args.system_audio, 32, 8388608);
    if (!started) return std::unexpected(started.error().display());
    auto capture = std::make_unique<CaptureSession>(std::move(*started));
    // The window receiver moves to the transcription threads, while the capture object stays with
    // the session for stopping. The emptied optional shows that it was handed on.
    Receiver<SpeechWindow> windows = std::move(*capture->speech_windows);
    capture->speech_windows.reset();

    std::uint64_t seq = g_session_counter.fetch_add(1);
    // For example "ovel-5000-0" for the first session of a process at 5000 ms.
    std::string id = fmt::format("ovel-{}-{}", now_ms(), seq);
    auto session = std::make_shared<ActiveSession>();
    session->session_id = id;
    session->live_transcript = std::make_shared<LiveTranscript>();
    session->objected = std::make_shared<std::atomic<bool>>(false);
    session->flush_on_abort = std::make_shared<std::atomic<bool>>(false);
    session->mic_active = capture->mic_live;
    session->system_active = capture->system_live;
    session->lost_audio = capture->lost_audio;

    MeetingRecord rec;
    rec.id = id;
    rec.started_at = static_cast<std::int64_t>(now_ms());
    rec.title = format_title(static_cast<std::uint64_t>(rec.started_at));
    // The locale is recorded only when a language was really chosen: " de " is stored as "de",
    // while "auto" in any letter case and blank text leave it unset. The engine configuration gets
    // the argument unchanged.
    if (args.language) {
        std::string loc = trim(*args.language);
        std::string lower = loc;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (!loc.empty() && lower != "auto") rec.locale = loc;
    }
    rec.source = MeetingSource::Desktop;
    rec.mic_active = session->mic_active;
    rec.system_active = session->system_active;
    // Stays false until a close says otherwise, so a meeting whose process dies midway is not
    // recorded as complete.
    rec.complete = false;
    // Kept because the later closes start from this copy and change only the end time and
    // completeness.
    session->meeting_record = rec;

    // A store failure from here on does not prevent the recording. The session runs unsaved, and
    // the reason goes back to the caller with the result.
    bool meeting_written = false;
    std::string write_error;
    if (auto* store = state.store_handle()) {
        auto link = std::make_shared<SessionPersistence>();
        link->meeting_id = id;
        link->store = *store;
        // Sharing the atomic lets an objection take effect on writes already under way, without a
        // call to the link.
        link->objected = session->objected;
        session->persistence = link;
        ConsentValues consent{args.consent.announce_version, static_cast<std::int64_t>(args.consent.announce_shown_at_ms),
                              static_cast<std::int64_t>(args.consent.acknowledged_at_ms)};
        auto r = on_blocking_pool([link, rec, consent] { return store_meeting_and_consent_task(*link, rec, consent); });
        if (!r) {
            link->store_failed = true;
            write_error = "the store task for the meeting failed: " + r.error();
            lg().error("session {}: the store task for the meeting failed: {}", id, r.error());
        } else if (!*r) {
            write_error = r->error().display();
            lg().error("session {}: the meeting could not be stored — it will NOT be saved: {}", id, r->error().display());
        } else if ((*r)->kind == WriteOutcome::Kind::Written) {
            meeting_written = true;
            lg().info("session {}: meeting and consent record stored", id);
        } else {
            write_error = "the session was objected to";
            lg().info("session {}: not stored — the session was objected to", id);
        }
    }

    // The store variant holds a text when opening it failed. That reason wins over a write error,
    // since without a store no write was attempted.
    const std::string* open_error = std::get_if<std::string>(&state.store);
    std::optional<std::string> persistence_error;
    if (open_error) persistence_error = *open_error;
    else if (!meeting_written) persistence_error = write_error;
    session->saved_copy = std::make_shared<SavedCopy>(persistence_error);

    auto threads = start_stt_threads(std::move(windows), engine);
    session->backlog = threads.backlog;
    auto segments = std::make_shared<Receiver<SttSegment>>(std::move(threads.segments));
    ForwardArgs fa{app, id, session->objected, session->flush_on_abort, session->live_transcript, segments,
                   session->persistence, session->saved_copy};
    session->forwarder = SessionTask::spawn("kesu-ovel-fwd", [fa](std::stop_token st) { forward_transcript(fa, st); });
    // A second handle to the same task. stop_session moves forwarder out while it drains, and
    // teardown or objection can then still abort the task through this one.
    session->forwarder_abort = session->forwarder;
    // The watchdog needs the slot mutex before it looks at the session, and this function still
    // holds it. It can therefore not see an empty slot and leave early, even if its period is very
    // short.
    session->watchdog = SessionTask::spawn("kesu-ovel-watch", [app, id](std::stop_token st) { watch_capture_failure(app, id, st); });
    session->capture = std::move(capture);
    bool mic = session->mic_active, system = session->system_active;
    state.session_slot.active = std::move(session);
    // Released before the event goes out, so whoever reacts to "running" with a stop or objection
    // is not blocked by this start.
    slot.unlock();

    emit_session_state(app, id, "running", mic, system);
    if (open_error) lg().error("session {}: started WITHOUT persistence — this meeting will not be saved", id);
    lg().info("session {}: started (mic={}, system={})", id, mic, system);

    nlohmann::ordered_json out;
    out["sessionId"] = id;
    out["micActive"] = mic;
    out["systemActive"] = system;
    // Only a meeting row that was really written makes the session persisted.
    out["persistenceAvailable"] = meeting_written;
    out["persistenceError"] = persistence_error ? nlohmann::ordered_json(*persistence_error) : nlohmann::ordered_json(nullptr);
    return out;
}

// ---- stop ------------------------------------------------------------------------------

CommandResult stop_session(AppHandle& app, const std::string& id) {
    auto& state = *app.state;
    // Stopping happens in stages: claim the parts, stop the capture, wait for the backlog with
    // progress reports, free the slot, then close the stored meeting. The session remains in the
    // slot while draining, which refuses a new start but lets an objection through.
    CapturePtr capture;
    std::shared_ptr<SessionTask> forwarder;
    std::shared_ptr<SttBacklog> backlog;
    std::shared_ptr<LiveTranscript> transcript;
    std::shared_ptr<std::atomic<bool>> objected;
    std::shared_ptr<SessionPersistence> link;
    std::shared_ptr<SavedCopy> saved_copy;
    std::shared_ptr<LostAudio> lost_audio;
    MeetingRecord record;
    {
        std::lock_guard slot(state.session_slot.mu);
        auto& active = state.session_slot.active;
        if (!active) return std::unexpected(std::string("no active capture session"));
        if (active->session_id != id) return std::unexpected(fmt::format("unknown session `{}`", id));
        if (!active->capture)
            return std::unexpected(fmt::format("session `{}` is finishing — wait for it to end, or object to it", id));
        // Capture and forwarder are moved, so a second stop is told that the session is finishing.
        // The other parts are shared copies that stay valid if an objection or exit removes the
        // session meanwhile.
        capture = std::move(active->capture);
        forwarder = std::move(active->forwarder);
        if (active->watchdog) active->watchdog->abort();
        backlog = active->backlog;
        transcript = active->live_transcript;
        objected = active->objected;
        link = active->persistence;
        saved_copy = active->saved_copy;
        lost_audio = active->lost_audio;
        record = active->meeting_record;
    }
    stop_capture(std::move(capture), id);

    auto snap = snapshot_stt_backlog(*backlog);
    // "finishing" is announced only when work remains; a short session whose backlog is already
    // done goes straight to its final state.
    if (!(snap.pending_windows == 0 && snap.input_closed)) {
        emit_session_state(app, id, "finishing", false, false);
        lg().info("session {}: finishing — {} windows / {} ms of audio still to transcribe (backlog complete: {})", id,
                  snap.pending_windows, snap.pending_audio_ms, snap.input_closed);
    }
    auto emit_progress = [&](const BacklogSnapshot& s) {
        nlohmann::ordered_json p;
        p["sessionId"] = id;
        p["pendingWindows"] = s.pending_windows;
        p["pendingAudioMs"] = s.pending_audio_ms;
        p["etaMs"] = s.eta_ms ? nlohmann::ordered_json(*s.eta_ms) : nlohmann::ordered_json(nullptr);
        p["converging"] = s.converging;
        if (auto r = app.emit_event("ovel://drain-progress", p); !r) lg().warn("failed to emit drain progress: {}", r.error());
    };

    auto timings = session_timings();
    snap = snapshot_stt_backlog(*backlog);
    // Progress is measured by completed windows, not by pending ones, which could change without
    // anything having been transcribed. The stall clock starts now, after the capture has stopped.
    std::uint64_t reference = snap.windows_done;
    auto last_change = std::chrono::steady_clock::now();
    bool reported = false;
    bool stalled = false;
    std::vector<TranscriptSegment> gaps;
    // Gaps are collected locally and join the transcript only after the objection check. They
    // belong to no single speaker, hence "mixed" and no text.
    auto add_gap = [&](MsRange r, GapReason why) {
        gaps.push_back(TranscriptSegment{id, r.first, r.second, "mixed", "", SegmentKind::Gap, why});
    };
    auto next_tick = std::chrono::steady_clock::now();  // the first check is immediate
    SessionTask::End fwd_end = SessionTask::End::Finished;
    for (;;) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - std::chrono::steady_clock::now());
        // Doubles as the pause between checks, and ends early when the forwarder does. A tick
        // already overdue gives a negative wait, which is raised to zero.
        if (forwarder->wait_for(std::max(wait, std::chrono::milliseconds(0)))) {
            fwd_end = forwarder->wait();
            break;
        }
        next_tick = std::chrono::steady_clock::now() + timings.drain_tick;
        auto s = snapshot_stt_backlog(*backlog);
        // Once progress has been reported it continues on every tick, down to zero pending, so a
        // display that was opened also sees the end.
        if (s.pending_windows > 0 || reported) {
            emit_progress(s);
            reported = true;
        }
        // Each change in completed windows restarts the stall clock. With a stall_limit of 30 s, a
        // window finished at 12 s moves the earliest stall to about 42 s, so a slow but working
        // drain is not cut off.
        if (s.windows_done != reference) {
            reference = s.windows_done;
            last_change = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - last_change >= timings.stall_limit) {
            lg().warn("session {}: no window completed in {} s ({} pending, {} ms of audio) — declaring the drain stalled",
                      id, std::chrono::duration_cast<std::chrono::seconds>(timings.stall_limit).count(),
                      s.pending_windows, s.pending_audio_ms);
            // Waiting after the abort guarantees that no further segment is appended while the
            // gaps are worked out and the transcript is taken.
            forwarder->abort();
            forwarder->wait();
            for (auto& r : s.lost_ranges) add_gap(r, GapReason::SttFailed);
            // What was still queued becomes one gap of its own kind, apart from the ranges whose
            // transcription had already failed.
            if (auto r = abandon_stt_backlog(*backlog)) add_gap(*r, GapReason::SttStalled);
            if (reported) emit_progress(snapshot_stt_backlog(*backlog));
            stalled = true;
            break;
        }
    }
    bool complete = false;
    if (!stalled) {
        if (fwd_end == SessionTask::End::Panicked)
            lg().warn("session {}: transcript forward task ended: {} (panic: true)", id, forwarder->failure());
        else if (fwd_end == SessionTask::End::Cancelled)
            lg().warn("session {}: transcript forward task ended: task was cancelled (panic: false)", id);
        auto s = snapshot_stt_backlog(*backlog);
        for (auto& r : s.lost_ranges) add_gap(r, GapReason::SttFailed);
        // The forwarder can end early, for example by an exception, with windows left behind. An
        // input that is not closed counts as pending too, as more windows could have come.
        bool pending = s.pending_windows > 0 || !s.input_closed;
        if (pending) {
            lg().warn("session {}: the transcript stream ended with {} window(s) / {} ms of audio still in the backlog "
                      "(input closed: {}) — reporting an incomplete transcript",
                      id, s.pending_windows, s.pending_audio_ms, s.input_closed);
            if (auto r = abandon_stt_backlog(*backlog)) add_gap(*r, GapReason::SttStalled);
        }
        // Speech the voice-activity stage lost never reached transcription: it is a gap too.
        if (lost_audio)
            for (auto& r : lost_audio->snapshot()) add_gap({r.start_ms, r.end_ms}, GapReason::SttFailed);
        if (reported) emit_progress(snapshot_stt_backlog(*backlog));
        // One lost range is enough to make the transcript incomplete, even when the backlog
        // drained to zero.
        complete = fwd_end != SessionTask::End::Panicked && gaps.empty() && !pending;
    }

    {
        std::lock_guard slot(state.session_slot.mu);
        auto& active = state.session_slot.active;
        // The id is compared because an objection or exit may have emptied the slot during the
        // drain, and a new session may have taken it since; that one must not be removed.
        if (active && active->session_id == id) {
            if (active->watchdog) active->watchdog->abort();
            active.reset();
        }
    }

    std::vector<TranscriptSegment> segments;
    {
        std::lock_guard lk(transcript->mu);
        // Tested under the transcript mutex, which clear_transcript also takes after the flag is
        // raised. Either the flag is seen here, or the segments had already been taken by this
        // stop.
        if (objected->load()) {
            std::vector<TranscriptSegment>().swap(transcript->segments);
            return std::unexpected(
                fmt::format("session `{}` was objected to while it was finishing — the transcript was discarded", id));
        }
        segments = std::move(transcript->segments);
        transcript->segments.clear();
        // Gap rows follow the speech rows and are not sorted in by time; readers that need time
        // order must use startMs.
        for (auto& g : gaps) segments.push_back(g);
    }
    if (complete) {
        emit_session_state(app, id, "stopped", false, false);
        lg().info("session {}: stopped with {} transcript segments", id, segments.size());
    } else {
        // An incomplete end sends "stalled" and then "stopped", so a listener that only waits for
        // "stopped" is still released.
        emit_session_state(app, id, "stalled", false, false);
        emit_session_state(app, id, "stopped", false, false);
        lg().warn("session {}: stalled — {} rows returned, transcript marked incomplete", id, segments.size());
    }

    if (link) {
        std::vector<StoredSegment> rows;
        // Storing speech is the forwarder's part, so only the gap rows are picked out here. They
        // go in before the close, which lets a failed write still count against completeness.
        for (auto& seg : segments)
            if (seg.kind == SegmentKind::Gap)
                if (auto row = segment_row_from_payload(seg)) rows.push_back(std::move(*row));
        if (!rows.empty())
            if (auto failed = checkpoint_segments(id, link, std::move(rows))) saved_copy->write_failed(app, id, *failed);
        MeetingRecord closing = record;
        closing.ended_at = static_cast<std::int64_t>(now_ms());
        // The stored copy can be short although the returned transcript is whole: with complete
        // true and one failed batch task, the row is closed as incomplete while the caller still
        // gets complete as true.
        closing.complete = complete && !link->store_failed.load();
        auto r = on_blocking_pool([link, closing] { return close_meeting_task(*link, closing); });
        if (!r) {
            lg().error("session {}: the store task for the close failed: {}", id, r.error());
            saved_copy->write_failed(app, id, "the store task for the close failed: " + r.error());
        } else if (!*r) {
            lg().error("session {}: the stored meeting could not be closed: {}", id, r->error().display());
            saved_copy->write_failed(app, id, r->error().display());
        } else if ((*r)->kind == WriteOutcome::Kind::Written) {
            lg().info("session {}: stored meeting closed", id);
        }
    }

    nlohmann::ordered_json out;
    out["segments"] = nlohmann::ordered_json::array();
    for (auto& seg : segments) out["segments"].push_back(to_json(seg));
    out["complete"] = complete;
    saved_copy->describe(out);
    return out;
}

// ---- objection ----------------------------------------------------------------------

namespace {

// The objection itself; the window's command and the tray each report its outcome their own way.
std::expected<PurgeOutcome, std::string> run_objection(AppHandle& app, const std::string& id) {
    std::shared_ptr<ActiveSession> s;
    {
        std::lock_guard slot(app.state->session_slot.mu);
        auto& active = app.state->session_slot.active;
        if (!active) return std::unexpected(std::string("no active capture session"));
        if (active->session_id != id) return std::unexpected(fmt::format("unknown session `{}`", id));
        // Taking the session out under the lock makes this objection its only owner; a draining
        // stop keeps just its shared parts.
        s = std::move(active);
    }
    // Raised before the abort, so the forwarder, the store link and a draining stop see the
    // objection as early as possible. flush_on_abort stays false here, and an aborted forwarder
    // leaves its queued segments unstored.
    s->objected->store(true);
    if (s->watchdog) s->watchdog->abort();
    if (s->forwarder_abort) s->forwarder_abort->abort();
    if (s->forwarder) s->forwarder->wait();
    if (s->backlog) abandon_stt_backlog(*s->backlog);
    std::size_t discarded = clear_transcript(*s->live_transcript);
    // The starting verdict applies when the session had no link, and so no stored copy to destroy.
    PurgeOutcome out{PurgeVerdict::Destroyed, std::nullopt};
    if (auto link = std::move(s->persistence)) out = purge_objected_meeting(link, id);
    stop_capture(std::move(s->capture), id);
    emit_session_state(app, id, "stopped", false, false);
    lg().info("session {}: objection honored — capture ended, {} transcript segments discarded, stored copy: {}", id,
              discarded, verdict_log_name(out.verdict));
    return out;
}

// Writes a missing reason as null, so the key is there in every answer.
nlohmann::ordered_json reason_json(const std::optional<std::string>& reason) {
    return reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
}

}  // namespace

CommandResult object_session(AppHandle& app, const std::string& id) {
    // An error is returned only when the session is not in the slot. A purge that failed still
    // counts as an answered objection, so the caller has to read "transcript" to learn whether the
    // stored copy is gone.
    auto out = run_objection(app, id);
    if (!out) return std::unexpected(out.error());
    nlohmann::ordered_json j;
    j["transcript"] = std::string(to_text(out->verdict));
    j["reason"] = reason_json(out->reason);
    return j;
}

// ---- exits ---------------------------------------------------------------------------

void end_live_session_on_exit(AppHandle& app, bool closed) {
    std::shared_ptr<ActiveSession> s;
    {
        std::lock_guard slot(app.state->session_slot.mu);
        // The move empties the slot, so when a window close and a page load arrive together only
        // one of them finds the session.
        s = std::move(app.state->session_slot.active);
    }
    if (!s) return;
    // Copied first, because the teardown takes over the session while the id is still needed for
    // the last event.
    std::string id = s->session_id;
    if (closed) lg().warn("the window was closed while session {} was live — ending it", id);
    else lg().warn("webview reloaded while session {} was live — ending it", id);
    // Only an objection destroys a meeting: a closed window or a reload keeps it, closed as short.
    teardown_session(std::move(s), id);
    emit_session_state(app, id, "stopped", false, false);
}

void handle_window_event(AppHandle& app, std::string_view label, platform::WindowEventKind kind) {
    if (kind != platform::WindowEventKind::Destroyed || label != "main" || !app.state) return;
    // The main thread waits here; nothing on this path needs the main thread.
    end_live_session_on_exit(app, true);
}

void handle_page_load(AppHandle& app) {
    if (!app.state) return;
    // Run in the background so the page load is not held up by the store. The handle is captured
    // by value since the task outlives this call; with an empty slot, as on a first load, the task
    // does nothing.
    runtime().spawn([app]() mutable { end_live_session_on_exit(app, false); });
}

// ---- tray -------------------------------------------------------------------------------

void show_main_window(AppHandle& app) {
    // Shows the main window, or recreates it if it was closed, but only when the configuration
    // defines it.
    if (!app.shell) return;
    auto& tl = log_target("kesu_ovel_lib::tray");
    if (app.shell->window_exists("main")) {
        (void)app.shell->show_or_create_window("main");
        return;
    }
    bool defined = false;
    for (auto& w : app.shell->config().windows) defined = defined || w.label == "main";
    if (!defined) {
        tl.warn("tray: no `main` window config to recreate from");
        return;
    }
    if (auto r = app.shell->show_or_create_window("main"); !r) tl.warn("tray: failed to recreate main window: {}", r.error());
}

namespace {
// One shape for the three phases: "requested" has null for both transcript and reason, "refused"
// has only a reason, and "honored" has the verdict plus a reason if the purge fell short.
nlohmann::ordered_json tray_event(const std::string& id, std::string_view phase, const nlohmann::ordered_json& transcript,
                                  const nlohmann::ordered_json& reason) {
    nlohmann::ordered_json j;
    j["sessionId"] = id;
    j["phase"] = std::string(phase);
    j["transcript"] = transcript;
    j["reason"] = reason;
    return j;
}
}  // namespace

void object_from_tray(AppHandle& app, const std::string& depicted) {
    auto& tl = log_target("kesu_ovel_lib::tray");
    std::expected<PurgeOutcome, std::string> r;
    bool empty;
    {
        std::lock_guard slot(app.state->session_slot.mu);
        // Only selects the wording for an idle program. The slot can change once this lock is
        // released, and run_objection checks both presence and id again.
        empty = !app.state->session_slot.active;
    }
    // The tray objects only to the session it depicts; another session in the slot is refused.
    if (empty) r = std::unexpected(std::string("no session is running"));
    else r = run_objection(app, depicted);
    nlohmann::ordered_json ev;
    if (!r) {
        tl.warn("tray: objection could not be completed: {}", r.error());
        ev = tray_event(depicted, "refused", nullptr, r.error());
    } else {
        tl.info("tray: objection honored — stored copy: {}", verdict_log_name(r->verdict));
        ev = tray_event(depicted, "honored", std::string(to_text(r->verdict)), reason_json(r->reason));
    }
    if (auto e = app.emit_event("ovel://tray-object", ev); !e) tl.warn("tray: failed to emit the objection outcome: {}", e.error());
}

void request_tray_objection(AppHandle& app) {
    auto& tl = log_target("kesu_ovel_lib::tray");
    // The id is fixed at the moment of the click. If another session starts before the task runs,
    // the ids differ and that session is left alone.
    auto depicted = depicted_session(*app.tray);
    if (!depicted) {
        tl.warn("tray: objection requested with no session depicted — ignored");
        return;
    }
    // Sent before the task is spawned, so "requested" precedes the outcome event.
    if (auto e = app.emit_event("ovel://tray-object", tray_event(*depicted, "requested", nullptr, nullptr)); !e)
        tl.warn("tray: failed to emit objection request: {}", e.error());
    // The purge can take time, so it runs apart from the tray's thread while the window is brought
    // up to show the result.
    runtime().spawn([app, id = *depicted]() mutable { object_from_tray(app, id); });
    show_main_window(app);
    tl.info("tray: objection requested for session {}", *depicted);
}

// ---- devices and dispatch ---------------------------------------------------------------

CommandResult list_devices(AppHandle&) {
    auto r = runtime()
                 .spawn_blocking([] {
                     auto arr = nlohmann::ordered_json::array();
                     for (auto& d : list_audio_devices()) {
                         nlohmann::ordered_json row;
                         row["name"] = d.name;
                         row["kind"] = d.kind == AudioDeviceKind::Input ? "input" : "output";
                         arr.push_back(row);
                     }
                     return arr;
                 })
                 .get();
    // Covers only a failed task; a machine without audio devices gives an empty array, not an
    // error.
    if (!r) return std::unexpected(fmt::format("device enumeration task failed: {}", r.error()));
    return *r;
}

CommandResult run_session_command(AppHandle& app, std::string_view cmd, const nlohmann::json& args) {
    // Answered first because it needs no arguments; the start takes its own struct, and the
    // commands after it share the sessionId lookup.
    if (cmd == "ovel_list_devices") return list_devices(app);
    if (cmd == "ovel_start_session") {
        auto it = args.find("args");
        if (it == args.end()) return std::unexpected(fmt::format("command {} missing required key {}", cmd, "args"));
        auto decoded = decode_start_args(*it);
        if (!decoded) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", "args", cmd, decoded.error()));
        return start_session(app, *decoded);
    }
    auto id = arg_string(args, cmd, "sessionId");
    if (!id) return std::unexpected(id.error());
    if (cmd == "ovel_stop_session") return stop_session(app, *id);
    // Every name not tested above ends here as an objection, which destroys the stored meeting. A
    // new command must get its test before this line.
    return object_session(app, *id);
}

}  // namespace kesu
