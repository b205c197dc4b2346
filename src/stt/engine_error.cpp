// The speech engine's errors and their texts.
#include "stt/engine.h"

#include <fmt/format.h>

namespace kesu {

namespace {

// Shows a language text with control bytes escaped, so a NUL is visible.
std::string printable(std::string_view s) {
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass
    // the < 0x20 test and be escaped. As it is, UTF-8 letters go through unchanged, while a NUL
    // between "d" and "e" gives d\x00e.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

// The codes whisper_full_with_state of the whisper.cpp we build returns.
WhisperBackendError WhisperBackendError::from_code(int code) {
    // Expects a failure code: 0 would also become a Generic error. The named kinds leave value at
    // 0, so -8 and -9 can't be told apart afterwards.
    switch (code) {
        case -2: return {Kind::Spectrogram};
        case -6: return {Kind::Encoder};
        case -8:  // the first decoder pass
        case -9: return {Kind::Decoder};
        // Keeps the number, so -7 still shows as "Error code: -7" in the text.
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
    // Reached only if kind_ holds none of the enumerators. With no default label above, the
    // compiler can warn when a new kind lacks its text.
    return "unknown whisper error";
}

SttEngineError SttEngineError::model_load(std::string text) { return {Kind::ModelLoad, std::move(text), std::nullopt}; }
// The one factory that fills backend_; display() relies on that when it dereferences it for
// Kind::Backend.
SttEngineError SttEngineError::backend(WhisperBackendError e) { return {Kind::Backend, {}, e}; }
SttEngineError SttEngineError::state_destroyed() { return {Kind::StateDestroyed, {}, std::nullopt}; }
SttEngineError SttEngineError::invalid_language(std::string language) {
    return {Kind::InvalidLanguage, std::move(language), std::nullopt};
}
SttEngineError SttEngineError::timed_out(std::chrono::milliseconds limit) {
    // Kept as bare digits; display() adds the unit, so a limit of 30 s is stored as "30000" and
    // reads "30000 ms".
    return {Kind::TimedOut, std::to_string(limit.count()), std::nullopt};
}
SttEngineError SttEngineError::stopped() { return {Kind::Stopped, {}, std::nullopt}; }

std::string SttEngineError::display() const {
    switch (kind_) {
        case Kind::ModelLoad: return fmt::format("failed to load whisper model: {}", detail_);
        // Nests the inner text: code -6 ends up as "whisper backend error: Failed to run the
        // encoder."
        case Kind::Backend: return fmt::format("whisper backend error: {}", backend_->display());
        case Kind::StateDestroyed: return "whisper decoding state was destroyed by the backend";
        case Kind::InvalidLanguage:
            // detail_ holds the caller's text as it came, possibly with a NUL or line break, so it
            // is escaped here, at display time.
            return fmt::format("unsupported transcription language `{}` — use a language code such as \"de\", or \"auto\"",
                               printable(detail_));
        case Kind::TimedOut:
            return fmt::format("whisper transcription was aborted after its time limit of {} ms", detail_);
        case Kind::Stopped: return "whisper transcription was stopped";
    }
    return "unknown speech engine error";
}

}  // namespace kesu
