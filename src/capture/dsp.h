#pragma once
// Signal processing of the capture chain: the microphone's high-pass,
// loudness gain and look-ahead limiter, the windowed-sinc resampler that is
// only ever fed whole 512-frame chunks, and the stateless linear resampler.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct SRC_STATE_tag;

namespace kesu {

inline constexpr std::uint32_t kChainRate = 48000;
inline constexpr std::size_t kSincChunkFrames = 512;
inline constexpr std::size_t kMeterBlock = 512;
inline constexpr std::size_t kLimiterRing = 480;
inline constexpr float kLoudnessTarget = -23.0f;
// 10^(-1/20): -1 dBFS.
inline constexpr float kLimiterCeiling = 0.8912509f;
// RC / (RC + 1/48000) with RC = 1 / (2 pi 80): first-order high-pass at 80 Hz.
inline constexpr float kHighPassCoefficient = 0.9896366f;

struct HighPassFilter {
    float coefficient = kHighPassCoefficient;
    float prev_input = 0.0f;
    float prev_output = 0.0f;

    void process(std::span<float> samples);
};

// Gain toward -23 LUFS from the integrated loudness of everything metered so
// far, then a 480-sample ring that delays by 479 samples and scales peaks
// above the ceiling down to exactly the ceiling.
class LoudnessNormalizer {
public:
    static std::expected<LoudnessNormalizer, std::string> create();

    void process(std::span<float> samples);
    float gain() const { return gain_; }

private:
    struct Meter;
    struct MeterDeleter {
        void operator()(Meter* m) const;
    };
    LoudnessNormalizer() = default;

    std::unique_ptr<Meter, MeterDeleter> meter_;
    std::vector<float> meter_block_;
    float gain_ = 1.0f;
    float ceiling_ = kLimiterCeiling;
    std::array<float, kLimiterRing> limiter_samples_{};
    std::array<float, kLimiterRing> limiter_gains_{};
    std::size_t limiter_pos_ = 0;
};

// The gain that brings integrated loudness `lufs` to -23 LUFS, or nothing
// when the reading cannot steer (not finite, or not below 0).
std::optional<float> gain_for_loudness(double lufs);

struct MicConditioner {
    HighPassFilter high_pass;
    std::optional<LoudnessNormalizer> normalizer;
};

// High-pass, then gain and limiter when the meter could be made.
MicConditioner build_mic_conditioner();
void condition_mic(MicConditioner& c, std::span<float> samples);

struct SincSetup {
    std::size_t sinc_len;
    bool cubic;  // interpolation between sinc-table points: cubic or linear
};
// The sinc length and interpolation for a device rate resampled to 48000 Hz.
SincSetup choose_sinc_setup(std::uint32_t device_rate);

// A windowed-sinc resampler with fixed 512-frame input chunks, one channel.
class SincResampler {
public:
    static std::expected<SincResampler, std::string> create(std::uint32_t from_rate,
                                                            std::uint32_t to_rate);
    // Exactly kSincChunkFrames samples in; whatever the resampler has ready out.
    std::expected<std::vector<float>, std::string> process_chunk(std::span<const float> chunk);
    double ratio() const { return ratio_; }
    SincSetup setup() const { return setup_; }

private:
    struct StateDeleter {
        void operator()(SRC_STATE_tag* st) const;
    };
    SincResampler() = default;
    std::unique_ptr<SRC_STATE_tag, StateDeleter> state_;
    double ratio_ = 1.0;
    SincSetup setup_{};
};

// Stateless linear resampling with a 5-tap box smoothing when going down.
std::vector<float> resample_linear(std::span<const float> input, std::uint32_t from_rate,
                                   std::uint32_t to_rate);

}  // namespace kesu
