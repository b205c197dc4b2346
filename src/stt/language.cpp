// Which language whisper.cpp is asked for, checked before it sees the text.
#include "stt/internal.h"

#include "platform/utf8.h"

#include <whisper.h>

namespace kesu {

namespace {

bool known_language(const std::string& code) {
    for (int id = 0; id <= whisper_lang_max_id(); ++id) {
        const char* s = whisper_lang_str(id);
        const char* full = whisper_lang_str_full(id);
        if ((s && code == s) || (full && code == full)) return true;
    }
    return false;
}

}  // namespace

namespace stt_detail {

std::expected<LanguageChoice, SttEngineError> resolve_language(std::optional<std::string_view> language) {
    if (!language || *language == "auto") return LanguageChoice{};
    if (*language == "auto-translate") return LanguageChoice{std::nullopt, true};
    // The same trim as the stored meeting's locale, so both sides read one language.
    std::string owned(trim_unicode_space(*language));
    if (owned.empty() || owned.find('\0') != std::string::npos || !known_language(owned))
        return std::unexpected(SttEngineError::invalid_language(std::string(*language)));
    return LanguageChoice{std::move(owned), false};
}

}  // namespace stt_detail

}  // namespace kesu
