/*
 * Samples gathered in one buffer are consumed in 30 ms frames, and each frame's probability drives
 * a state machine with three states: silence, an unannounced candidate, and announced speech.
 * run_vad_session converts the rate if needed, appends, and calls frame_step for each whole frame;
 * frame_step hands a finished stretch to end_speech and lets trim_in_silence drop old audio while
 * no speech is open. Positions are absolute sample counts at rate_ since the session began.
 * trimmed_samples_ maps them to indexes in audio_, so an erase from the front must add its length
 * there.
 */
#include "vad/vad_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "vad/input_resampler.h"

namespace kesu {

namespace {

using std::chrono::nanoseconds;

// The product needs 128 bits because n * 2e9 outgrows 64 bits at about 9.2 billion samples. Adding
// rate before dividing by twice the rate does the rounding; 480 samples at 16000 Hz give
// 30,000,000 ns. The rate must not be zero.
nanoseconds samples_to_duration(std::uint64_t n, std::uint64_t rate) {
    // Rounded to the nearest nanosecond; exact at 16000 Hz.
    const unsigned __int128 num = static_cast<unsigned __int128>(n) * 2'000'000'000u + rate;
    return nanoseconds(static_cast<std::int64_t>(num / (2 * static_cast<unsigned __int128>(rate))));
}

// Rounds down to whole milliseconds, so 1,999,999 ns gives 1. Zero and negative durations give 0,
// which keeps the unsigned cast from wrapping.
std::uint64_t duration_ms(nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

// How much audio may pile up in Silence before it is trimmed, in seconds.
constexpr std::uint64_t kSilenceTrimSlackSeconds = 1;

}  // namespace

VadSession::VadSession(VadConfig config, std::unique_ptr<SpeechProbabilityModel> model)
    : config_(config), model_(std::move(model)) {}
// The moves and the destructor are defined here because the header only forward-declares
// InputResampler, and unique_ptr needs the complete type to delete it.
VadSession::VadSession(VadSession&&) noexcept = default;
VadSession& VadSession::operator=(VadSession&&) noexcept = default;
VadSession::~VadSession() = default;

std::expected<VadSession, VadError> create_vad_session(const VadConfig& config,
                                                       std::unique_ptr<SpeechProbabilityModel> model) {
    if (config.sample_rate < 1000) {
        return std::unexpected(VadError{fmt::format("unsupported sample rate {} Hz", config.sample_rate)});
    }
    if (!model) return std::unexpected(VadError{"no speech-probability model"});
    VadSession s(config, std::move(model));
    // Whichever branch runs, rate_ ends up 8000 or 16000, so a millisecond is exactly 8 or 16
    // samples and a frame 240 or 480. config_ keeps the caller's own rate.
    if (config.sample_rate == 8000 || config.sample_rate == 16000) {
        s.rate_ = config.sample_rate;
    } else {
        auto r = InputResampler::create(config.sample_rate, 16000);
        if (!r) return std::unexpected(VadError{r.error()});
        s.resampler_ = std::move(*r);
        s.rate_ = 16000;
    }
    s.frame_samples_ = static_cast<std::size_t>(s.rate_ * 30 / 1000);
    s.audio_.reserve(s.rate_ * 2);
    return s;
}

std::expected<VadSession, VadError> create_vad_session(const VadConfig& config) {
    // This must choose the same rate as the overload called below, or the model would be built for
    // a different rate than its frames: 44100 gives 16000 in both.
    const std::uint64_t model_rate =
        (config.sample_rate == 8000 || config.sample_rate == 16000) ? config.sample_rate : 16000;
    auto model = create_embedded_vad_model(model_rate);
    if (!model) return std::unexpected(model.error());
    return create_vad_session(config, std::move(*model));
}

std::expected<std::vector<VadTransition>, VadError> run_vad_session(VadSession& s,
                                                                    std::span<const float> samples) {
    // Declared outside the branch because samples is pointed at it and read after the branch ends.
    std::vector<float> converted;
    if (s.resampler_) {
        auto r = s.resampler_->process(samples);
        if (!r) return std::unexpected(VadError{r.error()});
        converted = std::move(*r);
        samples = converted;
    }
    // Counts unprocessed samples, including those about to be appended. With 100 left over and 900
    // new at 16000 Hz, 1000 / 480 gives 2 frames and 40 samples wait for the next call.
    const std::uint64_t frames =
        (s.trimmed_samples_ + s.audio_.size() + samples.size() - s.processed_samples_) / s.frame_samples_;
    s.audio_.insert(s.audio_.end(), samples.begin(), samples.end());

    std::vector<VadTransition> out;
    for (std::uint64_t i = 0; i < frames; ++i) {
        auto t = s.frame_step();
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t) out.push_back(std::move(**t));
    }
    return out;
}

std::expected<std::optional<VadTransition>, VadError> VadSession::frame_step() {
    const std::uint64_t L = frame_samples_;
    const std::size_t off = static_cast<std::size_t>(processed_samples_ - trimmed_samples_);
    const std::span<const float> frame(audio_.data() + off, L);

    // A model error returns before any session state changes, so the same frame can be scored
    // again.
    auto prob = model_->probability(frame);
    if (!prob) return std::unexpected(std::move(prob.error()));
    const float p = *prob;

    // The run of silence includes this frame. One frame at or above silence_threshold resets it,
    // even if it is too weak to open speech.
    silent_samples_ = p < config_.silence_threshold ? silent_samples_ + L : 0;
    const nanoseconds silence = samples_to_duration(silent_samples_, rate_);

    std::optional<VadTransition> transition;
    if (!speech_) {
        if (p > config_.speech_threshold) {
            const nanoseconds t = samples_to_duration(processed_samples_, rate_);
            // The start reaches back start_pad from this frame's beginning, clamped at the
            // session's start: with a 300 ms pad, a frame at 1200 ms gives 900 and one at 210 ms
            // gives 0.
            const std::uint64_t cand = t < config_.start_pad ? 0 : duration_ms(t - config_.start_pad);
            speech_ = SpeechState{nanoseconds(0), cand, false};
        }
    } else {
        // The opening frame is not counted, so with min_speech at 250 ms the ninth frame after it
        // announces the speech (270 ms). Until then a single silent frame discards the candidate
        // without any transition.
        speech_->speech_elapsed += samples_to_duration(L, rate_);
        if (!speech_->announced && speech_->speech_elapsed > config_.min_speech) {
            speech_->announced = true;
            speech_start_ms_ = speech_->candidate_start_ms;
            transition = SpeechBegan{speech_->candidate_start_ms};
        }
        if (p < config_.silence_threshold) {
            if (!speech_->announced) {
                speech_.reset();
            } else if (silence > config_.silence_hold) {
                auto ended = end_speech(speech_->candidate_start_ms);
                if (!ended) return std::unexpected(std::move(ended.error()));
                transition = std::move(*ended);
            }
        }
    }
    processed_samples_ += L;
    if (!speech_) trim_in_silence();
    return transition;
}

std::expected<SpeechEnded, VadError> VadSession::end_speech(std::uint64_t candidate_start_ms) {
    const std::uint64_t spm = samples_per_ms();
    const std::uint64_t L = frame_samples_;
    // processed_samples_ does not include the current frame yet, while silent_samples_ does, hence
    // the added L. At 16000 Hz, a frame at 48000 with 14 silent frames gives (48000 + 480 - 6720)
    // / 16 = 2610 ms, and a 400 ms end pad ends the speech at 3010 ms.
    const std::uint64_t silence_start_ms = (processed_samples_ + L - silent_samples_) / spm;
    const std::uint64_t end_ms = silence_start_ms + duration_ms(config_.end_pad);

    const std::uint64_t from = candidate_start_ms * spm;
    const std::uint64_t to = end_ms * spm;
    const std::uint64_t retained_end = trimmed_samples_ + audio_.size();
    // Both range checks come before the copy because the subtractions below are unsigned and would
    // wrap for a start that was already trimmed.
    if (from < trimmed_samples_) {
        return std::unexpected(
            VadError{fmt::format("Duration {}ms is outside of session audio range", candidate_start_ms)});
    }
    if (to > retained_end || to < from) {
        return std::unexpected(VadError{fmt::format("Duration {}ms is outside of session audio range", end_ms)});
    }
    if (!speech_start_ms_) {
        return std::unexpected(VadError{"assertion failed: self.speech_start_ms.is_some()"});
    }
    SpeechEnded ended;
    ended.samples.assign(audio_.begin() + static_cast<std::ptrdiff_t>(from - trimmed_samples_),
                         audio_.begin() + static_cast<std::ptrdiff_t>(to - trimmed_samples_));
    ended.start_ms = candidate_start_ms;
    ended.end_ms = end_ms;

    // Keep the end pad and the rest of the silence: the next speech's start
    // pad may reach back into it.
    const std::uint64_t cut = silence_start_ms * spm;
    if (cut >= trimmed_samples_) {
        const std::uint64_t n = std::min<std::uint64_t>(cut - trimmed_samples_ + 1, audio_.size());
        audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(n));
        trimmed_samples_ += n;
    }
    speech_start_ms_.reset();
    speech_.reset();
    return ended;
}

void VadSession::trim_in_silence() {
    // A candidate opened by the next frame starts start_pad before it; nothing
    // older can be needed again. Trim in steps so the buffer is not shifted
    // every frame.
    const nanoseconds t = samples_to_duration(processed_samples_, rate_);
    const std::uint64_t keep_ms = t < config_.start_pad ? 0 : duration_ms(t - config_.start_pad);
    const std::uint64_t keep_from = keep_ms * samples_per_ms();
    // Waiting for a full second of slack also ensures keep_from is not below trimmed_samples_ in
    // the subtraction. From a fresh 16000 Hz session with a 300 ms pad, the first trim comes after
    // frame 44: 1320 - 300 = 1020 ms, or 16320 samples.
    if (keep_from < trimmed_samples_ + rate_ * kSilenceTrimSlackSeconds) return;
    const std::uint64_t n = std::min<std::uint64_t>(keep_from - trimmed_samples_, audio_.size());
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(n));
    trimmed_samples_ += n;
}

// The span points into the session's buffer, so it must not be used after the next run_vad_session
// call, which may reallocate or erase. It runs to the end of the buffer and so includes samples
// still waiting for a whole frame.
std::span<const float> current_speech_samples(const VadSession& s) {
    if (!s.speech_ || !s.speech_->announced || !s.speech_start_ms_) return {};
    const std::uint64_t from = *s.speech_start_ms_ * s.samples_per_ms();
    if (from < s.trimmed_samples_) return {};
    const std::uint64_t off = from - s.trimmed_samples_;
    if (off >= s.audio_.size()) return {};
    return std::span<const float>(s.audio_).subspan(static_cast<std::size_t>(off));
}

}  // namespace kesu
