#pragma once
// Pieces the speech engine's files share; not for use outside src/stt.
#include "platform/log.h"
#include "stt/engine.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::stt_detail {

inline spdlog::logger& engine_log() { return log_target("kesu_ovel_lib::stt::engine"); }

struct LanguageChoice {
    std::optional<std::string> code;  // none: whisper.cpp detects it
    bool translate = false;
};

// Refuses, before whisper.cpp sees it, a text it would misread: empty text
// means "detect" to whisper.cpp, an unknown code aborts its decoder set-up,
// and a NUL would silently cut the text.
std::expected<LanguageChoice, SttEngineError> resolve_language(std::optional<std::string_view> language);

// Loads ggml's CPU back-end (once) and routes whisper.cpp's log lines through
// ours; the error text says why there is no back-end.
std::expected<void, std::string> prepare_cpu_backend();

// True while this thread runs a decode its caller has stopped: what
// whisper.cpp reports then is the stop, not a failure.
bool decode_stopped_on_this_thread();

}  // namespace kesu::stt_detail
