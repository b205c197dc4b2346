#pragma once
// One loaded Whisper model ready to transcribe: a whisper.cpp context plus
// exactly one decoding state, shared by whoever transcribes with it.
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct whisper_context;
struct whisper_state;

namespace kesu {

// Fixed for the engine's lifetime.
struct SttEngineConfig {
    // Absent or "auto": detect; "auto-translate": detect and translate into
    // English; otherwise a language code such as "de".
    std::optional<std::string> language;
    std::uint64_t n_threads = 1;  // clamped to 1..8 per transcription
    std::int32_t gpu_device = 0;
    bool gpu = false;
    bool flash_attn = false;
};

// What the whisper.cpp layer reports.
class WhisperBackendError {
public:
    enum class Kind {
        ContextCreation,  // no context or no decoding state
        NulInText,        // value = byte offset of the first NUL
        Spectrogram,      // code -2
        Encoder,          // code -6
        Decoder,          // codes -8 and -9
        Generic,          // value = the return code (-7: the state was released)
    };
    WhisperBackendError(Kind kind, std::int64_t value = 0) : kind_(kind), value_(value) {}
    // The error of a non-zero return code of the full transcription.
    static WhisperBackendError from_code(int code);

    Kind kind() const { return kind_; }
    std::int64_t value() const { return value_; }
    std::string display() const;

private:
    Kind kind_;
    std::int64_t value_;
};

class SttEngineError {
public:
    enum class Kind {
        ModelLoad,        // detail = the text of what stopped the load
        Backend,          // a failed transcription or state creation
        StateDestroyed,   // whisper.cpp released the decoding state earlier
        InvalidLanguage,  // detail = the language text whisper.cpp cannot take
        TimedOut,         // detail = the time limit in ms; the decode was aborted
        Stopped,          // the caller stopped the decode (shutdown, a session start)
    };
    static SttEngineError model_load(std::string text);
    static SttEngineError backend(WhisperBackendError e);
    static SttEngineError state_destroyed();
    static SttEngineError invalid_language(std::string language);
    static SttEngineError timed_out(std::chrono::milliseconds limit);
    static SttEngineError stopped();

    Kind kind() const { return kind_; }
    const std::optional<WhisperBackendError>& backend_error() const { return backend_; }
    std::string display() const;

private:
    SttEngineError(Kind kind, std::string detail, std::optional<WhisperBackendError> backend)
        : kind_(kind), detail_(std::move(detail)), backend_(backend) {}
    Kind kind_;
    std::string detail_;
    std::optional<WhisperBackendError> backend_;
};

class SttEngine;

// Loads the model file and creates its one decoding state. Blocks for the
// whole load: run it on a blocking-pool thread.
std::expected<std::shared_ptr<SttEngine>, SttEngineError> load_stt_engine(std::string_view model_path,
                                                                           SttEngineConfig config);

// Loads the model once and releases it at once (a check that it loads).
std::expected<void, SttEngineError> warm_up_stt_engine(std::string_view model_path);

// One raw segment; times in 10 ms units from the start of the buffer.
struct WhisperSegment {
    std::string text;  // UTF-8, invalid sequences replaced by U+FFFD
    std::int64_t t0 = 0;
    std::int64_t t1 = 0;
};

// Windows shorter than this are padded with silence (whisper.cpp gives no
// text under one second).
inline constexpr std::size_t kMinWindowSamples = 17600;

// How long one window may take before its decoding is aborted: bounds what a
// degenerate model can cost, far above any sane transcription.
std::chrono::milliseconds window_time_limit(std::size_t n_samples);

// Asked while a decode runs: true ends it early.
using SttStopCheck = std::function<bool()>;

// Transcribes 16 kHz mono samples with the fixed greedy decoding. The override
// replaces the configured language for this call. Blocks; one call at a time
// runs per engine. The time limit defaults to window_time_limit(). When
// `stop` answers true (it is asked between decoder steps) the decode is
// aborted through whisper.cpp's abort hook (Kind::Stopped).
std::expected<std::vector<WhisperSegment>, SttEngineError> transcribe_window(
    SttEngine& engine, std::span<const float> samples,
    std::optional<std::string_view> language_override = std::nullopt,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt, SttStopCheck stop = {});

class SttEngine {
public:
    SttEngine(const SttEngine&) = delete;
    SttEngine& operator=(const SttEngine&) = delete;
    ~SttEngine();

    const SttEngineConfig& config() const { return config_; }
    // False once whisper.cpp has released the decoding state.
    bool has_state() const;

private:
    struct ContextFree {
        void operator()(whisper_context* ctx) const;
    };
    struct StateFree {
        void operator()(whisper_state* state) const;
    };
    // The state keeps its context alive; members are destroyed state first.
    struct WhisperState {
        std::shared_ptr<whisper_context> context;
        std::unique_ptr<whisper_state, StateFree> state;
    };

    SttEngine(SttEngineConfig config, WhisperState state);

    SttEngineConfig config_;
    mutable std::mutex mu_;
    std::optional<WhisperState> state_;

    friend std::expected<std::shared_ptr<SttEngine>, SttEngineError> load_stt_engine(std::string_view,
                                                                                      SttEngineConfig);
    friend std::expected<std::vector<WhisperSegment>, SttEngineError> transcribe_window(
        SttEngine&, std::span<const float>, std::optional<std::string_view>,
        std::optional<std::chrono::milliseconds>, SttStopCheck);
};

}  // namespace kesu
