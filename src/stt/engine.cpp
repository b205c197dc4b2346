#include "platform/utf8.h"
#include "stt/engine.h"
#include "stt/params.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "models/model_file.h"
#include "platform/log.h"
#include "stt/threads.h"

namespace kesu {

namespace {

constexpr std::size_t kSampleRate = 16000;
constexpr std::uint64_t kMaxThreads = 8;
constexpr std::size_t kDtwMemSize = 128u * 1024u * 1024u;
constexpr std::chrono::milliseconds kMinTimeLimit{120000};
constexpr std::uint64_t kTimeLimitPerAudio = 16;  // wall ms allowed per ms of audio

// Printed in the load log; the decoding itself is fixed in transcribe_window.
constexpr std::string_view kDecodingDebug =
    "Decoding { beam_size: None, temperature: 0.0, temperature_inc: 0.0 }";

spdlog::logger& engine_log() { return log_target("kesu_ovel_lib::stt::engine"); }

// Between graphs whisper.cpp's OpenMP threads wait in libgomp (inside a graph
// they wait at the back-end's own barrier, cmake/ggml_cpu_barrier.inc.c).
// libgomp's default spins there for milliseconds, burning on a busy machine the
// time other threads need. libgomp reads the policy once, when the CPU back-end
// loads it, long after this runs (before main, while the process has one
// thread). A policy the user set is kept.
[[maybe_unused]] const bool passive_openmp_waits = ::setenv("OMP_WAIT_POLICY", "passive", 0) == 0;

// Shows a language text with control bytes escaped, so a NUL is visible.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

bool known_language(const std::string& code) {
    for (int id = 0; id <= whisper_lang_max_id(); ++id) {
        const char* s = whisper_lang_str(id);
        const char* full = whisper_lang_str_full(id);
        if ((s && code == s) || (full && code == full)) return true;
    }
    return false;
}

struct LanguageChoice {
    std::optional<std::string> code;  // none: whisper.cpp detects it
    bool translate = false;
};

// Refuses, before whisper.cpp sees it, a text it would misread: empty text
// means "detect" to whisper.cpp, an unknown code aborts its decoder set-up,
// and a NUL would silently cut the text.
std::expected<LanguageChoice, SttEngineError> resolve_language(std::optional<std::string_view> language) {
    if (!language || *language == "auto") return LanguageChoice{};
    if (*language == "auto-translate") return LanguageChoice{std::nullopt, true};
    std::string_view code = *language;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!code.empty() && space(code.front())) code.remove_prefix(1);
    while (!code.empty() && space(code.back())) code.remove_suffix(1);
    std::string owned(code);
    if (owned.empty() || owned.find('\0') != std::string::npos || !known_language(owned))
        return std::unexpected(SttEngineError::invalid_language(std::string(*language)));
    return LanguageChoice{std::move(owned), false};
}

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

// ---- errors ---------------------------------------------------------------

// The codes whisper_full_with_state of the whisper.cpp we build returns.
WhisperBackendError WhisperBackendError::from_code(int code) {
    switch (code) {
        case -2: return {Kind::Spectrogram};
        case -6: return {Kind::Encoder};
        case -8:  // the first decoder pass
        case -9: return {Kind::Decoder};
        default: return {Kind::Generic, code};
    }
}

std::string WhisperBackendError::display() const {
    switch (kind_) {
        case Kind::ContextCreation: return "Failed to create a new whisper context.";
        case Kind::NulInText:
            return fmt::format("A null byte was detected in a user-provided string. Index: {}", value_);
        case Kind::Spectrogram: return "Failed to calculate the spectrogram for some reason.";
        case Kind::Encoder: return "Failed to run the encoder.";
        case Kind::Decoder: return "Failed to run the decoder.";
        case Kind::Generic:
            return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", value_);
    }
    return "unknown whisper error";
}

SttEngineError SttEngineError::model_load(std::string text) { return {Kind::ModelLoad, std::move(text), std::nullopt}; }
SttEngineError SttEngineError::backend(WhisperBackendError e) { return {Kind::Backend, {}, e}; }
SttEngineError SttEngineError::state_destroyed() { return {Kind::StateDestroyed, {}, std::nullopt}; }
SttEngineError SttEngineError::invalid_language(std::string language) {
    return {Kind::InvalidLanguage, std::move(language), std::nullopt};
}
SttEngineError SttEngineError::timed_out(std::chrono::milliseconds limit) {
    return {Kind::TimedOut, std::to_string(limit.count()), std::nullopt};
}
SttEngineError SttEngineError::stopped() { return {Kind::Stopped, {}, std::nullopt}; }

std::string SttEngineError::display() const {
    switch (kind_) {
        case Kind::ModelLoad: return fmt::format("failed to load whisper model: {}", detail_);
        case Kind::Backend: return fmt::format("whisper backend error: {}", backend_->display());
        case Kind::StateDestroyed: return "whisper decoding state was destroyed by the backend";
        case Kind::InvalidLanguage:
            return fmt::format("unsupported transcription language `{}` — use a language code such as \"de\", or \"auto\"",
                               printable(detail_));
        case Kind::TimedOut:
            return fmt::format("whisper transcription was aborted after its time limit of {} ms", detail_);
        case Kind::Stopped: return "whisper transcription was stopped";
    }
    return "unknown speech engine error";
}

// ---- engine ---------------------------------------------------------------

void SttEngine::ContextFree::operator()(whisper_context* ctx) const { whisper_free(ctx); }
void SttEngine::StateFree::operator()(whisper_state* state) const { whisper_free_state(state); }

SttEngine::SttEngine(SttEngineConfig config, WhisperState state)
    : config_(std::move(config)), state_(std::move(state)) {}

SttEngine::~SttEngine() {
    // State before context; a state whisper.cpp already released is gone from state_.
    state_.reset();
}

bool SttEngine::has_state() const {
    std::lock_guard lk(mu_);
    return state_.has_value();
}

namespace {
// whisper.cpp and ggml write their own progress lines; send them through our
// logger so the filter decides what reaches standard error.
void route_backend_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        whisper_log_set(
            [](ggml_log_level level, const char* text, void*) {
                if (!text) return;
                std::string_view line(text);
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
                if (line.empty()) return;
                auto& lg = engine_log();
                if (t_decoding && t_decoding->stopped.load() && level >= GGML_LOG_LEVEL_WARN)
                    lg.debug("stt: whisper (stopped): {}", line);
                else if (level == GGML_LOG_LEVEL_ERROR) lg.error("stt: whisper: {}", line);
                else if (level == GGML_LOG_LEVEL_WARN) lg.warn("stt: whisper: {}", line);
                else lg.trace("stt: whisper: {}", line);
            },
            nullptr);
    });
}

// Empty when /proc/self/exe cannot be read.
std::string executable_dir() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// The file and instruction-set features of the CPU back-end ggml chose.
std::string describe_cpu_backend(ggml_backend_reg_t reg) {
    Dl_info info{};
    std::string file = dladdr(static_cast<const void*>(reg), &info) && info.dli_fname ? info.dli_fname : "?";
    file = file.substr(file.rfind('/') + 1);
    std::string features;
    if (auto get = reinterpret_cast<ggml_backend_get_features_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"))) {
        for (auto* f = get(reg); f && f->name; ++f) features += fmt::format("{}{}", features.empty() ? "" : " ", f->name);
    }
    return fmt::format("{} ({})", file, features);
}

// ggml's CPU back-end is a set of libraries, one per instruction-set level,
// beside the executable; ggml loads the best one this processor runs. Only
// that directory is searched, never the working directory. Empty on success.
const std::string& load_cpu_backend() {
    static const std::string result = [] {
        const std::string dir = executable_dir();
        if (dir.empty()) return std::string("the executable's directory is unknown (/proc/self/exe)");
        ggml_backend_load_all_from_path(dir.c_str());
        if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))
            return fmt::format("no CPU back-end (libggml-cpu-*.so) in {}", dir);
        return std::string();
    }();
    return result;
}
}  // namespace

std::expected<std::shared_ptr<SttEngine>, SttEngineError> load_stt_engine(std::string_view model_path,
                                                                           SttEngineConfig config) {
    route_backend_logs();
    if (const auto& err = load_cpu_backend(); !err.empty()) return std::unexpected(SttEngineError::model_load(err));
    if (ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))
        engine_log().debug("stt: CPU back-end {}", describe_cpu_backend(ggml_backend_dev_backend_reg(cpu)));
    if (const auto nul = model_path.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(SttEngineError::model_load(
            WhisperBackendError(WhisperBackendError::Kind::NulInText, static_cast<std::int64_t>(nul)).display()));
    }
    if (config.language) {
        if (auto lang = resolve_language(*config.language); !lang) return std::unexpected(lang.error());
    }

    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = config.gpu;
    cparams.flash_attn = config.flash_attn;
    cparams.gpu_device = config.gpu_device;
    cparams.dtw_token_timestamps = false;
    cparams.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    cparams.dtw_n_top = -1;
    cparams.dtw_aheads = whisper_aheads{0, nullptr};
    cparams.dtw_mem_size = kDtwMemSize;

    std::shared_ptr<whisper_context> ctx;
    {
        const std::string path(model_path);
        whisper_context* raw =
            check_whisper_model_file(path) ? whisper_init_from_file_with_params_no_state(path.c_str(), cparams) : nullptr;
        if (!raw) {
            return std::unexpected(SttEngineError::model_load(
                WhisperBackendError(WhisperBackendError::Kind::ContextCreation).display()));
        }
        ctx.reset(raw, SttEngine::ContextFree{});
    }

    std::unique_ptr<whisper_state, SttEngine::StateFree> state(whisper_init_state(ctx.get()));
    if (!state) {
        return std::unexpected(
            SttEngineError::backend(WhisperBackendError(WhisperBackendError::Kind::ContextCreation)));
    }

    engine_log().info("stt: whisper context + state ready (gpu={}, flash_attn={}, n_threads={}, decoding={})",
                      config.gpu, config.flash_attn, config.n_threads, kDecodingDebug);

    SttEngine::WhisperState ws{std::move(ctx), std::move(state)};
    return std::shared_ptr<SttEngine>(new SttEngine(std::move(config), std::move(ws)));
}

std::expected<void, SttEngineError> warm_up_stt_engine(std::string_view model_path) {
    SttEngineConfig config;
    config.n_threads = stt_thread_count();
    if (auto engine = load_stt_engine(model_path, std::move(config)); !engine) return std::unexpected(engine.error());
    return {};
}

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
        t_decoding = &deadline;

        const ShortSliceWhileComputing short_slice;
        const int rc = whisper_full_with_state(ws.context.get(), ws.state.get(), p, audio.data(),
                                               static_cast<int>(audio.size()));
        t_decoding = nullptr;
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
