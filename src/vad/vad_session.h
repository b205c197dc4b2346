#pragma once
// Voice-activity session: runs a speech-probability model 30 ms at a time over
// the audio it is given and turns the verdicts into the start and end of
// stretches of speech, with their samples.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kesu {

struct VadConfig {
    float speech_threshold = 0.5f;
    float silence_threshold = 0.35f;
    std::chrono::nanoseconds start_pad = std::chrono::milliseconds(300);
    std::chrono::nanoseconds end_pad = std::chrono::milliseconds(400);
    std::chrono::nanoseconds silence_hold = std::chrono::milliseconds(400);
    std::chrono::nanoseconds min_speech = std::chrono::milliseconds(250);
    std::uint64_t sample_rate = 16000;
};

struct VadError {
    std::string message;
    const std::string& display() const { return message; }
};

// A frame-by-frame speech probability with its own recurrent state.
class SpeechProbabilityModel {
public:
    virtual ~SpeechProbabilityModel() = default;
    virtual std::expected<float, VadError> probability(std::span<const float> frame) = 0;
};

// The model stored in the program, on ONNX Runtime (4 intra-op threads,
// every graph optimisation). `rate` is 8000 or 16000.
std::expected<std::unique_ptr<SpeechProbabilityModel>, VadError> create_embedded_vad_model(
    std::uint64_t rate);

struct SpeechBegan {
    std::uint64_t start_ms = 0;
};
struct SpeechEnded {
    std::vector<float> samples;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};
using VadTransition = std::variant<SpeechBegan, SpeechEnded>;

class InputResampler;

class VadSession {
public:
    VadSession(VadSession&&) noexcept;
    VadSession& operator=(VadSession&&) noexcept;
    ~VadSession();

    const VadConfig& config() const { return config_; }
    // Absolute position of the first retained sample, and how many are retained.
    std::uint64_t trimmed_samples() const { return trimmed_samples_; }
    std::size_t retained_samples() const { return audio_.size(); }
    std::uint64_t processed_samples() const { return processed_samples_; }
    bool in_speech() const { return speech_.has_value(); }

private:
    friend std::expected<VadSession, VadError> create_vad_session(
        const VadConfig&, std::unique_ptr<SpeechProbabilityModel>);
    friend std::expected<std::vector<VadTransition>, VadError> run_vad_session(
        VadSession&, std::span<const float>);
    friend std::span<const float> current_speech_samples(const VadSession&);

    struct SpeechState {
        std::chrono::nanoseconds speech_elapsed{0};
        std::uint64_t candidate_start_ms = 0;
        bool announced = false;
    };

    VadSession(VadConfig config, std::unique_ptr<SpeechProbabilityModel> model);
    std::expected<std::optional<VadTransition>, VadError> frame_step();
    std::expected<SpeechEnded, VadError> end_speech(std::uint64_t candidate_start_ms);
    void trim_in_silence();
    std::uint64_t samples_per_ms() const { return rate_ / 1000; }

    VadConfig config_;
    std::uint64_t rate_ = 16000;  // rate the frames run at
    std::size_t frame_samples_ = 480;
    std::unique_ptr<SpeechProbabilityModel> model_;
    std::unique_ptr<InputResampler> resampler_;  // only for rates other than 8000/16000
    std::vector<float> audio_;
    std::uint64_t trimmed_samples_ = 0;
    std::uint64_t processed_samples_ = 0;
    std::uint64_t silent_samples_ = 0;
    std::optional<SpeechState> speech_;  // empty: Silence
    std::optional<std::uint64_t> speech_start_ms_;
};

// With the embedded model. A rate other than 8000 or 16000 Hz is converted to
// 16000 Hz as it arrives; positions and returned samples are then at 16000 Hz.
std::expected<VadSession, VadError> create_vad_session(const VadConfig& config);
// With any probability source (the embedded model, or a scripted one).
std::expected<VadSession, VadError> create_vad_session(const VadConfig& config,
                                                       std::unique_ptr<SpeechProbabilityModel> model);

// Appends the samples and runs every whole frame now available. On error the
// failing frame stays unprocessed and runs again on the next call.
std::expected<std::vector<VadTransition>, VadError> run_vad_session(VadSession& session,
                                                                    std::span<const float> samples);

// The retained samples of an announced, still open speech from its start on;
// empty otherwise.
std::span<const float> current_speech_samples(const VadSession& session);

}  // namespace kesu
