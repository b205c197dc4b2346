/*
 * Carries speech windows from a channel through a locked queue to a single transcribing thread,
 * and sends the resulting segments to an output channel. A window taken from the queue is marked
 * as in progress until it is recorded as done or lost, so progress reports and abandonment can
 * account for it. Closing the input lets the queue drain, while abandoning empties it and refuses
 * further windows. The wait for a window does not watch a stop token, so ending an idle worker
 * takes one of these two; a stop token interrupts the channel wait and a running decode.
 */
#include "stt/worker.h"


#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/log.h"
#include "platform/utf8.h"
#include "platform/runtime.h"
#include "stt/text.h"

namespace kesu {

namespace {

constexpr std::uint64_t kSamplesPerSecond = kSpeechSampleRate;
constexpr std::uint64_t kMsPerWhisperUnit = 10;
constexpr double kReferenceWindowMs = 7000.0;
constexpr double kWeightExponentCap = 4.0;
constexpr double kWeightBase = 0.8;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Atomic because it may be set while a worker runs. It is read anew for each window, and null
// means no gate.
std::atomic<SttWindowGate> g_window_gate{nullptr};

spdlog::logger& stream_log() { return log_target("kesu_ovel_lib::stt::stream"); }

// Sticks at the maximum instead of wrapping; the test comes before the addition because a wrapped
// sum would look like a small, valid time.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// A whisper.cpp time (10 ms units, may be negative or huge) as milliseconds.
std::uint64_t units_to_ms(std::int64_t t) {
    if (t <= 0) return 0;
    const auto u = static_cast<std::uint64_t>(t);
    return u > kU64Max / kMsPerWhisperUnit ? kU64Max : u * kMsPerWhisperUnit;
}

// A reversed range counts as 0 rather than wrapping to an enormous length.
std::uint64_t span_ms(std::uint64_t start, std::uint64_t end) { return end >= start ? end - start : 0; }

std::vector<SttSegment> build_segments(const std::vector<WhisperSegment>& raw, std::uint64_t start,
                                       std::size_t n_samples, bool remote) {
    // The end comes from the sample count, not from the window's own end time.
    const std::uint64_t window_end =
        sat_add(start, static_cast<std::uint64_t>(n_samples) * 1000 / kSamplesPerSecond);
    std::vector<SttSegment> out;
    // One segment with usable times is enough to place all of them by their own times. With none,
    // the text becomes a single segment over the whole window.
    const bool timed = std::any_of(raw.begin(), raw.end(),
                                   [](const WhisperSegment& s) { return s.t1 > s.t0 && s.t1 > 0; });
    if (timed) {
        for (const auto& s : raw) {
            std::string text = clean_segment_text(trim_unicode_space(s.text));
            if (text.empty()) continue;
            // Both times are held inside the window, and the end is never before the start. With
            // start 5000, t0 = 120 and t1 = 350 give 6200 to 8500; if the window ends at 8000, so
            // does the segment.
            const std::uint64_t seg_start = std::min(sat_add(start, units_to_ms(s.t0)), window_end);
            const std::uint64_t seg_end =
                std::min(std::max(sat_add(start, units_to_ms(s.t1)), seg_start), window_end);
            out.push_back(SttSegment{std::move(text), seg_start, seg_end, remote});
        }
        return out;
    }
    // The pieces are joined before filtering, so repetition that runs across several of them is
    // seen as one loop.
    std::string joined;
    for (const auto& s : raw) {
        const auto t = trim_unicode_space(s.text);
        if (t.empty()) continue;
        if (!joined.empty()) joined.push_back(' ');
        joined.append(t);
    }
    std::string text = clean_segment_text(joined);
    if (!text.empty()) out.push_back(SttSegment{std::move(text), start, window_end, remote});
    return out;
}


}  // namespace

// Every operation on the backlog's fields goes through here, under its lock.
struct SttBacklogAccess {
    static void close_input(SttBacklog& b) {
        {
            // The flag changes under the lock, otherwise a worker that has just tested it but not
            // yet gone to sleep would miss the notification.
            std::lock_guard lk(b.mu_);
            b.input_closed_ = true;
        }
        b.wakeup_.notify_all();
    }

    static std::optional<MsRange> abandon(SttBacklog& b) {
        std::optional<MsRange> range;
        std::deque<SpeechWindow> dropped;
        {
            std::lock_guard lk(b.mu_);
            b.abandoned_ = true;
            // Takes the range out of the backlog, so a second call does not report the same window
            // again. Queued windows then widen it to one span: 0-5000 in progress and 5000-9000
            // queued give 0-9000. Gaps between windows are included.
            range = std::exchange(b.in_progress_, std::nullopt);
            for (const auto& w : b.queue_) {
                if (!range) range = MsRange{w.start_ms, w.end_ms};
                else range = MsRange{std::min(range->first, w.start_ms), std::max(range->second, w.end_ms)};
            }
            dropped.swap(b.queue_);
        }
        b.wakeup_.notify_all();
        return range;  // the dropped windows' samples go with `dropped`, outside the lock
    }

    static BacklogSnapshot snapshot(SttBacklog& b) {
        // One lock covers the whole copy, so the counters and ranges belong to the same moment.
        std::lock_guard lk(b.mu_);
        BacklogSnapshot s;
        std::uint64_t pending = 0;
        for (const auto& w : b.queue_) pending = sat_add(pending, span_ms(w.start_ms, w.end_ms));
        if (b.in_progress_) pending = sat_add(pending, span_ms(b.in_progress_->first, b.in_progress_->second));
        s.pending_audio_ms = pending;
        s.pending_windows = b.queue_.size() + (b.in_progress_ ? 1 : 0);
        if (b.speed_avg_ && *b.speed_avg_ > 0.0) {
            // Pending audio divided by speed: 12000 ms at 3 times real time leaves 4000 ms. Until
            // a first speed exists, the estimate stays empty and `converging` false.
            const double eta = std::round(static_cast<double>(pending) / *b.speed_avg_);
            // The constant is 2^64, the first double too large for the integer; converting such a
            // value would be undefined, so it is clamped first.
            s.eta_ms = eta >= 18446744073709551616.0 ? kU64Max : static_cast<std::uint64_t>(eta);
            // With the input closed the queue can only shrink, so any speed will do. While audio
            // still arrives, the worker must be faster than real time.
            s.converging = b.input_closed_ || *b.speed_avg_ > 1.0;
        }
        s.lost_ranges = b.lost_ranges_;
        s.windows_done = b.windows_done_;
        s.segments_done = b.segments_done_;
        s.windows_lost = b.windows_lost_;
        s.input_closed = b.input_closed_;
        return s;
    }

    // False when the backlog was abandoned (the window is dropped).
    static bool push(SttBacklog& b, SpeechWindow&& w) {
        {
            // Testing and queueing under one lock ensures that nothing enters the queue after
            // abandon has emptied it. A refused window is left unmoved with the caller.
            std::lock_guard lk(b.mu_);
            if (b.abandoned_) return false;
            b.queue_.push_back(std::move(w));
        }
        b.wakeup_.notify_one();
        return true;
    }

    // The next window to transcribe, or none when the worker should exit.
    static std::optional<SpeechWindow> take(SttBacklog& b) {
        std::unique_lock lk(b.mu_);
        b.wakeup_.wait(lk, [&] { return b.abandoned_ || !b.queue_.empty() || b.input_closed_; });
        // Abandonment wins over queued windows, but a closed input ends the worker only once the
        // queue is empty.
        if (b.abandoned_ || b.queue_.empty()) return std::nullopt;
        SpeechWindow w = std::move(b.queue_.front());
        b.queue_.pop_front();
        // Set under the same lock as the removal, so no snapshot or abandonment can fall between
        // the two and miss this window.
        b.in_progress_ = MsRange{w.start_ms, w.end_ms};
        return w;
    }

    static void finish_ok(SttBacklog& b, std::uint64_t window_ms, double elapsed_ms, std::size_t segments) {
        std::lock_guard lk(b.mu_);
        b.in_progress_.reset();
        ++b.windows_done_;
        b.segments_done_ += segments;
        // The window is already counted as done; only its speed is left out, since these values
        // would give a zero, infinite or undefined ratio.
        if (window_ms == 0 || elapsed_ms == 0.0 || elapsed_ms == std::numeric_limits<double>::infinity()) return;
        const double speed = static_cast<double>(window_ms) / elapsed_ms;
        if (!b.speed_avg_) {
            b.speed_avg_ = speed;
            return;
        }
        // Longer windows say more about the speed and weigh more: 7 s gives 1 - 0.8 = 0.2, and
        // from 28 s on the capped exponent gives about 0.59. With an average of 2, a 7 s window
        // decoded at speed 4 moves it to 0.2 * 4 + 0.8 * 2 = 2.4.
        const double w = 1.0 - std::pow(kWeightBase, std::min(static_cast<double>(window_ms) / kReferenceWindowMs,
                                                             kWeightExponentCap));
        b.speed_avg_ = w * speed + (1.0 - w) * *b.speed_avg_;
    }

    static void finish_lost(SttBacklog& b, MsRange range) {
        std::lock_guard lk(b.mu_);
        b.in_progress_.reset();
        ++b.windows_done_;
        if (b.abandoned_) return;  // the abandoning caller reports this stretch
        ++b.windows_lost_;
        // Ranges that touch or overlap the last one are merged: 0-5000 and 5000-9000 become
        // 0-9000, but 6000-9000 would stay separate. Only the last range is compared, which relies
        // on windows failing in time order.
        if (!b.lost_ranges_.empty() && range.first <= b.lost_ranges_.back().second) {
            auto& last = b.lost_ranges_.back();
            last = MsRange{std::min(last.first, range.first), std::max(last.second, range.second)};
        } else {
            b.lost_ranges_.push_back(range);
        }
    }
};

void close_stt_input(SttBacklog& backlog) { SttBacklogAccess::close_input(backlog); }

std::optional<MsRange> abandon_stt_backlog(SttBacklog& backlog) { return SttBacklogAccess::abandon(backlog); }

BacklogSnapshot snapshot_stt_backlog(SttBacklog& backlog) { return SttBacklogAccess::snapshot(backlog); }

void run_stt_intake(Receiver<SpeechWindow> windows, std::shared_ptr<SttBacklog> backlog, std::stop_token stop) {
    try {
        while (true) {
            auto window = windows.recv(stop);
            // An empty result means either a stop or a closed channel. A stop leaves the backlog's
            // input open, so whoever requests it must also abandon the backlog, as stop_and_join
            // does, or an idle worker keeps waiting.
            if (!window && stop.stop_requested()) {
                stream_log().debug("stt: intake stopped");
                break;
            }
            if (!window) {
                close_stt_input(*backlog);
                stream_log().debug("stt: input channel closed; intake exiting");
                break;
            }
            if (!SttBacklogAccess::push(*backlog, std::move(*window))) {
                window.reset();
                stream_log().debug("stt: backlog abandoned; intake exiting");
                break;
            }
        }
    } catch (...) {
        // The worker still finishes what is queued; the session reports the rest as lost.
        stream_log().error("stt: intake ended by an exception: {}", exception_text(std::current_exception()));
        close_stt_input(*backlog);
    }
    // Reached on each way out of the loop, after an exception too.
    windows.close();
}

void run_stt_worker_with(std::shared_ptr<SttBacklog> backlog, SttTranscribeStep transcribe,
                         Sender<SttSegment> output, SttClock clock) {
    try {
        while (auto window = SttBacklogAccess::take(*backlog)) {
            const std::uint64_t start = window->start_ms;
            const std::uint64_t end = window->end_ms;
            const std::uint64_t window_ms = span_ms(start, end);
            const std::size_t n_samples = window->samples.size();
            // Read after the window was taken, so idle waiting does not lower the measured speed.
            const auto began = clock();

            std::vector<SttSegment> outputs;
            // This inner try confines a failure to one window, which is recorded as lost before
            // the next is taken. An exception outside it ends the worker.
            try {
                auto result = transcribe(window->samples);
                // Swapping with an empty vector releases the buffer at once, where clear() would
                // keep its capacity. The sample count was saved above because build_segments still
                // needs it.
                std::vector<float>().swap(window->samples);
                if (!result) {
                    // A stop ends the session's transcription on purpose: not a failure.
                    if (result.error().kind() == SttEngineError::Kind::Stopped)
                        stream_log().debug("stt: window {}-{} ms dropped: {}", start, end, result.error().display());
                    else
                        stream_log().warn("stt: window {}-{} ms lost to a backend error: {}", start, end,
                                          result.error().display());
                    SttBacklogAccess::finish_lost(*backlog, MsRange{start, end});
                    continue;
                }
                outputs = build_segments(*result, start, n_samples, window->remote);
            } catch (...) {
                stream_log().warn("stt: window {}-{} ms lost to an exception: {}", start, end,
                                  exception_text(std::current_exception()));
                SttBacklogAccess::finish_lost(*backlog, MsRange{start, end});
                continue;
            }
            const double elapsed_ms = std::chrono::duration<double, std::milli>(clock() - began).count();
            // Recorded before sending, so whoever receives a segment finds its window already
            // counted, and time spent sending stays out of the speed.
            SttBacklogAccess::finish_ok(*backlog, window_ms, elapsed_ms, outputs.size());

            for (auto& seg : outputs) {
                // With no receiver left, further decoding is pointless. Abandoning makes the
                // intake's next push fail, so that thread ends as well; the window's remaining
                // segments are discarded.
                if (!output.send(std::move(seg))) {
                    stream_log().debug("stt: output stream dropped; worker exiting");
                    abandon_stt_backlog(*backlog);
                    return;
                }
            }
        }
        stream_log().debug("stt: backlog drained; worker exiting");
    } catch (...) {
        // The segment stream ends with this thread; the session's stop reports
        // what is still queued or in progress as lost.
        stream_log().error("stt: worker ended by an exception: {}", exception_text(std::current_exception()));
    }
}

void run_stt_worker(std::shared_ptr<SttBacklog> backlog, std::shared_ptr<SttEngine> engine,
                    Sender<SttSegment> output, std::stop_token stop) {
    run_stt_worker_with(
        std::move(backlog),
        [engine = std::move(engine), stop](std::span<const float> samples) {
            // Loaded once into a local, so the pointer tested is the pointer called even if the
            // gate changes meanwhile.
            if (auto gate = g_window_gate.load()) gate(stop);
            // The two empty options select the engine's configured language and the time limit
            // derived from the window's length. The stop check is polled during the decode.
            return transcribe_window(*engine, samples, std::nullopt, std::nullopt,
                                     [stop] { return stop.stop_requested(); });
        },
        std::move(output));
}

void set_stt_window_gate(SttWindowGate gate) { g_window_gate.store(gate); }

// Can be called again, as the destructor does: joined threads are no longer joinable and are
// skipped. The abandoned range is discarded here, so a caller that wants to report it must call
// abandon_stt_backlog first.
void SttWorkers::stop_and_join() {
    // Abandoning wakes a worker waiting for a window; the stop aborts a decode
    // in progress and ends the intake's wait.
    if (backlog_ && (intake_.joinable() || worker_.joinable())) abandon_stt_backlog(*backlog_);
    for (auto* t : {&intake_, &worker_}) {
        if (!t->joinable()) continue;
        t->request_stop();
        t->join();
    }
}

SttThreads start_stt_threads(Receiver<SpeechWindow> windows, std::shared_ptr<SttEngine> engine) {
    auto backlog = std::make_shared<SttBacklog>();
    // The sending end moves into the worker's lambda and is kept nowhere else, so the segment
    // stream ends with that thread, or at once if it cannot be started.
    auto [tx, rx] = make_channel<SttSegment>();
    auto workers = std::make_unique<SttWorkers>(backlog);

    try {
        workers->intake_ = std::jthread([windows = std::move(windows), backlog](std::stop_token stop) mutable {
            set_thread_name("kesu-ovel-stt-intake");
            run_stt_intake(std::move(windows), std::move(backlog), stop);
        });
    } catch (const std::system_error& e) {
        stream_log().error("stt: could not spawn intake thread: {}", e.code().message());
        // No window can arrive without an intake; closing the input lets the worker started below
        // exit instead of waiting forever.
        close_stt_input(*backlog);
    }

    // The intake already belongs to `workers`, so if another kind of exception leaves this
    // function, its destructor still stops and joins that thread.
    try {
        workers->worker_ = std::jthread([backlog, engine = std::move(engine), tx = std::move(tx)](std::stop_token stop) mutable {
            set_thread_name("kesu-ovel-stt");
            run_stt_worker(std::move(backlog), std::move(engine), std::move(tx), stop);
        });
    } catch (const std::system_error& e) {
        stream_log().error("stt: could not spawn worker thread: {}", e.code().message());
        // Nobody would empty the queue, so the intake is made to refuse windows instead of piling
        // up audio.
        abandon_stt_backlog(*backlog);
    }

    return SttThreads{std::move(backlog), std::move(rx), std::move(workers)};
}

}  // namespace kesu
