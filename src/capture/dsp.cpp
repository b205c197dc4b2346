/*
 * Conditions microphone audio in place and converts sample rates. condition_mic sends a buffer
 * through the high-pass filter and then, if there is one, the loudness normalizer; both carry
 * state from one call to the next, so the buffers of one stream must arrive in order.
 * SincResampler also keeps its filter history between chunks, whereas resample_linear treats each
 * input as complete in itself.
 */
#include "capture/dsp.h"

#include <ebur128.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/log.h"

namespace kesu {

namespace {
spdlog::logger& dsp_log() { return log_target("kesu_ovel_lib::capture::dsp"); }
}  // namespace

// First-order high-pass: the output follows changes in the input, and a steady level fades. From a
// zero state, a constant input of 1 with coefficient c gives c, then c squared, and so on. The
// last input and output are kept so that buffer borders leave no step.
void HighPassFilter::process(std::span<float> samples) {
    for (float& s : samples) {
        const float x = s;
        const float y = ((prev_output + x) - prev_input) * coefficient;
        prev_input = x;
        prev_output = y;
        s = y;
    }
}

struct LoudnessNormalizer::Meter {
    ebur128_state* st = nullptr;
};

// The library state is freed first, because the Meter holds the only pointer to it.
void LoudnessNormalizer::MeterDeleter::operator()(Meter* m) const {
    if (m->st) ebur128_destroy(&m->st);
    delete m;
}

std::expected<LoudnessNormalizer, std::string> LoudnessNormalizer::create() {
    ebur128_state* st = ebur128_init(1, kChainRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (!st) return std::unexpected(std::string("ebur128_init refused 1 channel at 48000 Hz"));
    LoudnessNormalizer n;
    n.meter_.reset(new Meter{st});
    n.meter_block_.reserve(kMeterBlock);
    n.limiter_samples_.fill(0.0f);
    n.limiter_gains_.fill(1.0f);
    return n;
}

// Turns the distance to the target into a linear factor: 6 dB too quiet gives about 2.0, 20 dB too
// loud gives 0.1. Silence can measure as minus infinity; that, NaN and values from 0 up give no
// gain, and the caller keeps its old one.
std::optional<float> gain_for_loudness(double lufs) {
    if (!std::isfinite(lufs) || !(lufs < 0.0)) return std::nullopt;
    const float diff_db = static_cast<float>(static_cast<double>(kLoudnessTarget) - lufs);
    return std::pow(10.0f, diff_db / 20.0f);
}

// The meter is fed the input before gain, so the gain does not influence its own measurement. Once
// per full block the loudness of everything heard so far sets a new gain, which applies from the
// block's last sample on.
void LoudnessNormalizer::process(std::span<float> samples) {
    for (float& s : samples) {
        const float x = s;
        meter_block_.push_back(x);
        if (meter_block_.size() >= kMeterBlock) {
            const int rc = ebur128_add_frames_float(meter_->st, meter_block_.data(), meter_block_.size());
            if (rc != EBUR128_SUCCESS) {
                dsp_log().warn("loudness meter rejected frames: {}", fmt::format("ebur128 error {}", rc));
            } else {
                double lufs = -std::numeric_limits<double>::infinity();
                if (ebur128_loudness_global(meter_->st, &lufs) == EBUR128_SUCCESS) {
                    if (auto g = gain_for_loudness(lufs)) gain_ = *g;
                }
            }
            // Cleared even after a rejected block; otherwise the size test would hold for each
            // following sample and submit the same frames again.
            meter_block_.clear();
        }
        const float y = x * gain_;
        limiter_samples_[limiter_pos_] = y;
        // With a ceiling of 0.5, a sample of -0.8 gets the gain 0.625 and leaves the ring as -0.5.
        limiter_gains_[limiter_pos_] = std::fabs(y) > ceiling_ ? ceiling_ / std::fabs(y) : 1.0f;
        limiter_pos_ = (limiter_pos_ + 1) % kLimiterRing;
        // Reading the slot after the one just written: the sample from 479 ago.
        s = limiter_samples_[limiter_pos_] * limiter_gains_[limiter_pos_];
    }
}

MicConditioner build_mic_conditioner() {
    MicConditioner c;
    auto n = LoudnessNormalizer::create();
    if (n) {
        c.normalizer = std::move(*n);
    } else {
        dsp_log().warn("loudness normalizer unavailable, continuing without: {}",
                  fmt::format("failed to create loudness meter: {}", n.error()));
    }
    return c;
}

void condition_mic(MicConditioner& c, std::span<float> samples) {
    c.high_pass.process(samples);
    if (c.normalizer) c.normalizer->process(samples);
}

// For a chain rate of 48000 Hz, 16000 gives ratio 3 and 512 taps, 32000 gives 1.5 and 384, 44100
// about 1.09 and 256, 48000 exactly 1 and 384, and 96000 gives 0.5 and 512.
SincSetup choose_sinc_setup(std::uint32_t device_rate) {
    const double ratio = static_cast<double>(kChainRate) / static_cast<double>(device_rate);
    if (ratio >= 2.0) return {512, true};
    if (ratio >= 1.5) return {384, true};
    if (ratio > 1.0) return {256, false};
    if (ratio <= 0.5) return {512, true};
    return {384, false};
}

void SincResampler::StateDeleter::operator()(SRC_STATE_tag* st) const { src_delete(st); }

std::expected<SincResampler, std::string> SincResampler::create(std::uint32_t from_rate,
                                                                std::uint32_t to_rate) {
    if (from_rate == 0) return std::unexpected(std::string("input rate of 0 Hz"));
    const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    // Also turns away a `to_rate` of 0, whose ratio is 0.
    if (!src_is_valid_ratio(ratio)) return std::unexpected(fmt::format("ratio {} out of range", ratio));
    const SincSetup setup = choose_sinc_setup(from_rate);
    // The library's converters stand in for the sinc lengths: the longest
    // filter for 512 taps, its medium one for 384 and the fastest for 256.
    const int converter = setup.sinc_len >= 512   ? SRC_SINC_BEST_QUALITY
                          : setup.sinc_len >= 384 ? SRC_SINC_MEDIUM_QUALITY
                                                  : SRC_SINC_FASTEST;
    int err = 0;
    SRC_STATE* st = src_new(converter, 1, &err);
    if (!st) return std::unexpected(std::string(src_strerror(err)));
    SincResampler r;
    r.state_.reset(st);
    r.ratio_ = ratio;
    r.setup_ = setup;
    return r;
}

std::expected<std::vector<float>, std::string> SincResampler::process_chunk(std::span<const float> chunk) {
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(std::ceil(chunk.size() * ratio_)) + 16);
    std::vector<float> buf(static_cast<std::size_t>(std::ceil(chunk.size() * ratio_)) + 64);
    std::size_t used = 0;
    // The library may take the chunk in more than one pass when its output
    // buffer fills; loop until every input frame has been consumed.
    for (int guard = 0; used < chunk.size() && guard < 64; ++guard) {
        SRC_DATA d{};
        d.data_in = chunk.data() + used;
        d.input_frames = static_cast<long>(chunk.size() - used);
        d.data_out = buf.data();
        d.output_frames = static_cast<long>(buf.size());
        // More chunks may follow, so the converter holds back the frames its filter still needs. A
        // chunk can therefore yield fewer frames than its length times the ratio, or none.
        d.end_of_input = 0;
        d.src_ratio = ratio_;
        if (int rc = src_process(state_.get(), &d); rc != 0) return std::unexpected(std::string(src_strerror(rc)));
        used += static_cast<std::size_t>(d.input_frames_used);
        out.insert(out.end(), buf.begin(), buf.begin() + d.output_frames_gen);
        // A pass that neither takes nor yields anything would repeat unchanged; leaving here lets
        // the check below report the unread input.
        if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
    }
    if (used < chunk.size()) return std::unexpected(std::string("resampler stopped consuming input"));
    return out;
}

std::vector<float> resample_linear(std::span<const float> input, std::uint32_t from_rate,
                                   std::uint32_t to_rate) {
    if (input.empty() || from_rate == to_rate || to_rate == 0)
        return std::vector<float>(input.begin(), input.end());
    const double step = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    const double want = static_cast<double>(input.size()) / step;
    const std::size_t out_len = want >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                                    ? std::numeric_limits<std::size_t>::max()
                                    : static_cast<std::size_t>(want);

    std::vector<float> smoothed;
    std::span<const float> s = input;
    // A five-point average softens high frequencies that would fold back at the lower rate. At the
    // edges the window shrinks, so sample 0 averages three values and is divided by 3.
    if (from_rate > to_rate) {
        const std::size_t n = input.size();
        smoothed.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t lo = i >= 2 ? i - 2 : 0;
            const std::size_t hi = std::min(n - 1, i + 2);
            float sum = 0.0f;
            for (std::size_t k = lo; k <= hi; ++k) sum += input[k];
            smoothed[i] = sum / static_cast<float>(hi - lo + 1);
        }
        s = smoothed;
    }

    std::vector<float> out;
    out.reserve(std::min(out_len, s.size() * 8 + 8));
    for (std::size_t j = 0; j < out_len; ++j) {
        const double pos = static_cast<double>(j) * step;
        const std::size_t i = static_cast<std::size_t>(pos);
        // From 16000 to 48000 the step is 1/3, so output 4 sits at 1.33, a third of the way from
        // s[1] to s[2]. Past the last pair the final sample is held.
        if (i + 1 < s.size()) {
            const float frac = static_cast<float>(pos - static_cast<double>(i));
            out.push_back(s[i] + (s[i + 1] - s[i]) * frac);
        } else if (i < s.size()) {
            out.push_back(s[i]);
        } else {
            break;
        }
    }
    return out;
}

}  // namespace kesu
