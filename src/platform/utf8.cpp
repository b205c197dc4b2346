/*
 * Validates, repairs and trims UTF-8 text. Validation and repair walk the string with the same
 * decoding step, which gives either the length of a good sequence or the number of bad bytes to
 * skip, so the two agree on what is valid. Trimming instead uses ICU's macros and works inwards
 * from both ends. No state is kept between calls.
 */
#include "platform/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace kesu {
namespace {

// Length of the valid sequence at `i`, or 0 with `bad` = the bytes that form
// the maximal invalid subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t len = 0;
    // Narrowing it for some lead bytes rules out whole classes: E0 80 would be overlong, ED A0 a
    // surrogate, F4 90 above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) { len = 3; lo = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) { len = 3; hi = 0x9F; }
    else if (b == 0xF0) { len = 4; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) { len = 4; hi = 0x8F; }
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
    if (len == 0) {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // Text cut short, such as E2 82 at the end, gives bad = 2 and so a single replacement
        // character.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char c = byte(i + k);
        bool in_range = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        // The offending byte is not counted, as it may start a sequence itself: in E2 82 41, bad
        // is 2 and 41 is read next as "A".
        if (!in_range) {
            bad = k;  // the lead byte and the continuation bytes that were valid
            return 0;
        }
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(s, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(s, i, bad);
        if (len > 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop always moves on.
            i += bad;
        }
    }
    return out;
}

bool is_unicode_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_unicode_space(std::string_view text) {
    // ICU's macros are used with 32-bit offsets here; longer text comes back untrimmed.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return text;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t i = begin;
        UChar32 c;
        U8_NEXT(data, i, n, c);
        // `c` is negative for an ill-formed sequence. `begin` moves only after a character is
        // accepted as space, so the one that stops the loop is kept.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    std::int32_t end = n;
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c;
        // `begin` is the lower limit, so the step back cannot enter the part already trimmed.
        // All-space text skips this loop and yields an empty view.
        U8_PREV(data, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace kesu
