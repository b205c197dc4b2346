#pragma once
#include <string>
#include <string_view>

namespace kesu {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// `s` with each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Whether `c` has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing Unicode White_Space; trimming stops at
// an invalid byte.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kesu
