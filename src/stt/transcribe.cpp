// Transcribing one window: the decoding parameters, its time limit and stop
// check, and the scheduler slice of the threads that compute it.
#include "platform/utf8.h"
#include "stt/internal.h"
#include "stt/params.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace kesu {

using stt_detail::engine_log;
using stt_detail::resolve_language;

namespace {

constexpr std::size_t kSampleRate = 16000;
constexpr std::uint64_t kMaxThreads = 8;
constexpr std::chrono::milliseconds kMinTimeLimit{120000};
constexpr std::uint64_t kTimeLimitPerAudio = 16;  // wall ms allowed per ms of audio

// Checked from whisper.cpp's encoder-begin and abort hooks (the latter from a
// computing thread).
struct Deadline {
    std::chrono::steady_clock::time_point at;
    std::atomic<bool> hit{false};
    SttStopCheck stop;
    std::atomic<bool> stopped{false};

    bool passed() {
        if (hit.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed)) return true;
        if (stop && stop()) {
            stopped.store(true, std::memory_order_relaxed);
            return true;
        }
        if (std::chrono::steady_clock::now() >= at) {
            hit.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }
};

// The decode of this thread, while whisper.cpp runs it: what whisper.cpp
// reports after a requested stop is the stop, not a failure.
thread_local const Deadline* t_decoding = nullptr;

class DecodingOnThisThread {
public:
    explicit DecodingOnThisThread(const Deadline& d) { t_decoding = &d; }
    ~DecodingOnThisThread() { t_decoding = nullptr; }
    DecodingOnThisThread(const DecodingOnThisThread&) = delete;
    DecodingOnThisThread& operator=(const DecodingOnThisThread&) = delete;
};

// The computing threads ask the scheduler for its shortest slice, so that one
// woken at a barrier on a busy machine takes its core at once (see
// cmake/ggml_cpu_barrier.inc.c). The thread that calls into whisper.cpp
// computes too, but goes on to other work (a worker's store writes, a pool's
// next task): it has the short slice only while it decodes. libgomp's workers
// compute and nothing else, so they keep it.
class ShortSliceWhileComputing {
public:
    ShortSliceWhileComputing() {
        if (::syscall(SYS_sched_getattr, 0, &before_, sizeof before_, 0) != 0) return;
        if (before_.sched_policy != SCHED_OTHER && before_.sched_policy != SCHED_BATCH) return;
        if (before_.sched_runtime == kShortSliceNs) return;  // it already computes with it
        SchedAttr attr = before_;
        attr.size = sizeof attr;
        attr.sched_flags |= kResetOnFork;  // threads it starts get the default slice
        attr.sched_runtime = kShortSliceNs;
        asked_ = ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
    }
    ~ShortSliceWhileComputing() {
        if (!asked_) return;
        // The program asks for no other slice, so the thread had the kernel's
        // default: 0 asks for it back.
        before_.size = sizeof before_;
        before_.sched_runtime = 0;
        (void)::syscall(SYS_sched_setattr, 0, &before_, 0);
    }
    ShortSliceWhileComputing(const ShortSliceWhileComputing&) = delete;
    ShortSliceWhileComputing& operator=(const ShortSliceWhileComputing&) = delete;

private:
    // The kernel's sched_attr (glibc has no wrapper for these calls).
    struct SchedAttr {
        std::uint32_t size = sizeof(SchedAttr), sched_policy = 0;
        std::uint64_t sched_flags = 0;
        std::int32_t sched_nice = 0;
        std::uint32_t sched_priority = 0;
        std::uint64_t sched_runtime = 0, sched_deadline = 0, sched_period = 0;
        std::uint32_t sched_util_min = 0, sched_util_max = 0;
    };
    static constexpr std::uint64_t kShortSliceNs = 100000;  // the kernel's least, as the barrier asks
    static constexpr std::uint64_t kResetOnFork = 1;
    SchedAttr before_;
    bool asked_ = false;
};

}  // namespace

bool stt_detail::decode_stopped_on_this_thread() { return t_decoding && t_decoding->stopped.load(); }

std::chrono::milliseconds window_time_limit(std::size_t n_samples) {
    const std::uint64_t audio_ms = static_cast<std::uint64_t>(n_samples) * 1000 / kSampleRate;
    return std::max(kMinTimeLimit, std::chrono::milliseconds(audio_ms * kTimeLimitPerAudio));
}

std::expected<std::vector<WhisperSegment>, SttEngineError> transcribe_window(
    SttEngine& engine, std::span<const float> samples, std::optional<std::string_view> language_override,
    std::optional<std::chrono::milliseconds> time_limit, SttStopCheck stop) {
    std::optional<std::string_view> language = language_override;
    if (!language && engine.config_.language) language = *engine.config_.language;
    auto lang = resolve_language(language);
    if (!lang) return std::unexpected(lang.error());

    whisper_full_params p =
        fixed_decoding_params(static_cast<int>(std::clamp<std::uint64_t>(engine.config_.n_threads, 1, kMaxThreads)));
    p.language = lang->code ? lang->code->c_str() : nullptr;
    p.translate = lang->translate;

    const auto limit = time_limit.value_or(window_time_limit(samples.size()));
    Deadline deadline;
    deadline.at = std::chrono::steady_clock::now() + limit;
    deadline.stop = stop;
    p.encoder_begin_callback = [](whisper_context*, whisper_state*, void* d) {
        return !static_cast<Deadline*>(d)->passed();
    };
    p.encoder_begin_callback_user_data = &deadline;
    p.abort_callback = [](void* d) { return static_cast<Deadline*>(d)->passed(); };
    p.abort_callback_user_data = &deadline;

    std::vector<float> padded;
    std::span<const float> audio = samples;
    if (samples.size() < kMinWindowSamples) {
        padded.assign(samples.begin(), samples.end());
        padded.resize(kMinWindowSamples, 0.0f);
        audio = padded;
    }
    if (audio.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(SttEngineError::backend(WhisperBackendError(WhisperBackendError::Kind::Spectrogram)));
    }

    std::vector<WhisperSegment> segments;
    {
        std::lock_guard lk(engine.mu_);
        if (!engine.state_) return std::unexpected(SttEngineError::state_destroyed());
        auto& ws = *engine.state_;
        const int rc = [&] {
            // Cleared however the decode ends, so no pointer to this frame's
            // deadline outlives it.
            const DecodingOnThisThread decoding(deadline);
            const ShortSliceWhileComputing short_slice;
            return whisper_full_with_state(ws.context.get(), ws.state.get(), p, audio.data(),
                                           static_cast<int>(audio.size()));
        }();
        if (rc == -7) {
            // whisper.cpp has already freed the state itself.
            (void)ws.state.release();
            engine.state_.reset();
        }
        if (deadline.hit.load()) return std::unexpected(SttEngineError::timed_out(limit));
        if (deadline.stopped.load()) return std::unexpected(SttEngineError::stopped());
        if (rc != 0) return std::unexpected(SttEngineError::backend(WhisperBackendError::from_code(rc)));

        const int n = whisper_full_n_segments_from_state(ws.state.get());
        for (int i = 0; i < n; ++i) {
            const char* text = whisper_full_get_segment_text_from_state(ws.state.get(), i);
            if (!text) continue;
            segments.push_back(WhisperSegment{lossy_utf8(text ? std::string_view(text) : std::string_view()),
                                              whisper_full_get_segment_t0_from_state(ws.state.get(), i),
                                              whisper_full_get_segment_t1_from_state(ws.state.get(), i)});
        }
    }
    engine_log().debug("stt: {} samples ({} ms) -> {} whisper segments", samples.size(),
                       static_cast<std::uint64_t>(samples.size()) * 1000 / kSampleRate, segments.size());
    return segments;
}

}  // namespace kesu
