// The engine itself: a model file loaded into a whisper.cpp context and its
// one decoding state, and the state's release.
#include "models/model_file.h"
#include "stt/internal.h"
#include "stt/threads.h"

#include <whisper.h>

namespace kesu {

using stt_detail::engine_log;
using stt_detail::resolve_language;

namespace {

// 128 MiB (134,217,728 bytes). The loader turns DTW timestamps off, so this only gives the field a
// definite value.
constexpr std::size_t kDtwMemSize = 128u * 1024u * 1024u;

// Printed in the load log; the decoding itself is fixed in transcribe_window.
constexpr std::string_view kDecodingDebug =
    "Decoding { beam_size: None, temperature: 0.0, temperature_inc: 0.0 }";

}  // namespace

void SttEngine::ContextFree::operator()(whisper_context* ctx) const { whisper_free(ctx); }
void SttEngine::StateFree::operator()(whisper_state* state) const { whisper_free_state(state); }

// Private, and called only by load_stt_engine once both handles exist, so an engine starts out
// with a state; state_ can only become empty later.
SttEngine::SttEngine(SttEngineConfig config, WhisperState state)
    : config_(std::move(config)), state_(std::move(state)) {}

SttEngine::~SttEngine() {
    // State before context; a state whisper.cpp already released is gone from state_.
    state_.reset();
}

// Takes mu_ because state_ can be emptied during the engine's life. The answer may be out of date
// once the lock is gone.
bool SttEngine::has_state() const {
    std::lock_guard lk(mu_);
    return state_.has_value();
}

// The cheap checks run first, so a bad path or language is refused before the model file is read.
std::expected<std::shared_ptr<SttEngine>, SttEngineError> load_stt_engine(std::string_view model_path,
                                                                           SttEngineConfig config) {
    if (auto backend = stt_detail::prepare_cpu_backend(); !backend)
        return std::unexpected(SttEngineError::model_load(std::move(backend.error())));
    // c_str() below would end at the first NUL and name a different file. For "ab", NUL, "c" the
    // error carries offset 2.
    if (const auto nul = model_path.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(SttEngineError::model_load(
            WhisperBackendError(WhisperBackendError::Kind::NulInText, static_cast<std::int64_t>(nul)).display()));
    }
    // Only validity matters here: the resolved choice is dropped and config keeps the text as
    // given. An absent language needs no check.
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
        // A file that fails the check and one whisper.cpp cannot load both give null, hence the
        // same error. The no_state variant leaves the context without a state of its own; it is
        // created separately below.
        whisper_context* raw =
            check_whisper_model_file(path) ? whisper_init_from_file_with_params_no_state(path.c_str(), cparams) : nullptr;
        if (!raw) {
            return std::unexpected(SttEngineError::model_load(
                WhisperBackendError(WhisperBackendError::Kind::ContextCreation).display()));
        }
        ctx.reset(raw, SttEngine::ContextFree{});
    }

    // Declared after ctx, so an early return releases the state before the context it was made
    // from.
    std::unique_ptr<whisper_state, SttEngine::StateFree> state(whisper_init_state(ctx.get()));
    if (!state) {
        return std::unexpected(
            SttEngineError::backend(WhisperBackendError(WhisperBackendError::Kind::ContextCreation)));
    }

    engine_log().info("stt: whisper context + state ready (gpu={}, flash_attn={}, n_threads={}, decoding={})",
                      config.gpu, config.flash_attn, config.n_threads, kDecodingDebug);

    SttEngine::WhisperState ws{std::move(ctx), std::move(state)};
    // make_shared cannot reach the private constructor, hence the plain new. config is moved only
    // here, after the log line has read it.
    return std::shared_ptr<SttEngine>(new SttEngine(std::move(config), std::move(ws)));
}

std::expected<void, SttEngineError> warm_up_stt_engine(std::string_view model_path) {
    SttEngineConfig config;
    config.n_threads = stt_thread_count();
    // The engine lives only as long as this if statement, so its memory is released before the
    // function returns. Apart from the thread count the defaults apply: CPU, language detected.
    if (auto engine = load_stt_engine(model_path, std::move(config)); !engine) return std::unexpected(engine.error());
    return {};
}

}  // namespace kesu
