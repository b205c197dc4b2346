/*
 * Filters one piece of transcribed text. A lowercased copy is searched for known phrases and the
 * code points are counted, and either test can drop the whole text. What remains is split into
 * words that are views into the caller's text, so nothing is copied until the words are joined
 * again. Equal neighbours are merged first, then repeated phrases, and last the share of repeated
 * words decides whether the result is still a loop. Decoding goes through helpers that give
 * invalid UTF-8 a negative value instead of failing.
 */
#include "stt/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "platform/log.h"

namespace kesu {

namespace {

// Phrases whisper emits on silence and noise, in the order they are tested.
constexpr std::array<std::string_view, 9> kHallucinations = {
    "thank you for watching", "thanks for watching", "like and subscribe",
    "music playing", "applause", "laughter", "um um um", "uh uh uh", "ah ah ah"};

// Measured in bytes, while the distinct count is in code points. "ha ha ha ha" has 11 bytes and 3
// distinct characters (the space counts), so it is dropped; a text of exactly 10 bytes is not
// tested.
constexpr std::size_t kMeaninglessMinBytes = 10;  // longer than this...
constexpr std::size_t kMeaninglessDistinct = 4;   // ...with fewer distinct chars is noise
constexpr std::size_t kMinWords = 3;
// A loop needs at least a two-word phrase said twice, hence four words.
constexpr std::size_t kMinWordsForLoops = 4;
constexpr std::size_t kMaxPhrase = 5;
// The limit itself passes: 10 words with 3 distinct give 0.7 and are kept.
constexpr float kMaxRepetition = 0.7f;

spdlog::logger& text_log() { return log_target("kesu_ovel_lib::stt::text"); }

// Decodes the code point at `i`; an invalid byte counts as one code point of
// its own (a negative value), so nothing is skipped or merged.
UChar32 next_cp(std::string_view s, std::size_t& i) {
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    if (c < 0) {
        // Gives each invalid byte value its own negative number, 0x80 becoming -129, so
        // distinct_chars tells different bad bytes apart. U8_NEXT may have consumed several bytes
        // of a broken sequence, so the position is set back to one byte after the start.
        c = -1 - static_cast<UChar32>(static_cast<unsigned char>(s[i]));
        pos = static_cast<int32_t>(i) + 1;
    }
    i = static_cast<std::size_t>(pos);
    return c;
}

// Needs end > 0, which contains_whole_phrase checks first. An invalid sequence yields a plain
// negative value; is_word_char looks only at the sign.
UChar32 prev_cp(std::string_view s, std::size_t end) {
    int32_t pos = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
    return c;
}

// The sign test comes first because a negative value cast to char32_t would become a huge code
// point.
bool is_white_space(UChar32 c) { return c >= 0 && is_unicode_white_space(static_cast<char32_t>(c)); }

// Letters, digits and combining marks continue a word.
bool is_word_char(UChar32 c) {
    if (c < 0) return true;  // an undecodable byte: do not split a word on it
    return u_isalnum(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

// The root locale keeps the phrase test independent of the machine's language: Turkish rules would
// turn the "I" of "LIKE" into a dotless i and miss the match. Lowercasing can change the byte
// length, so offsets in the result do not apply to the input.
std::string lowercase(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// A phrase counts only as whole words: "laughter" drops "(Laughter)" but not
// "slaughter" or "laughters".
bool contains_whole_phrase(std::string_view text, std::string_view phrase) {
    // A rejected hit moves the search on by one byte only, so a later whole word is still found:
    // in "slaughter, laughter" the hit at 1 is refused and the one at 11 accepted.
    for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
        const std::size_t end = at + phrase.size();
        if (at > 0 && is_word_char(prev_cp(text, at))) continue;
        if (end < text.size()) {
            std::size_t i = end;
            if (is_word_char(next_cp(text, i))) continue;
        }
        return true;
    }
    return false;
}

// The views stay valid only as long as the text behind s. `start` is npos between words, so
// leading, trailing and repeated white space produce no empty words.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        const std::size_t at = i;
        const UChar32 c = next_cp(s, i);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

std::size_t distinct_chars(std::string_view s) {
    std::unordered_set<UChar32> seen;
    seen.reserve(s.size() / 4 + 1);
    for (std::size_t i = 0; i < s.size();) seen.insert(next_cp(s, i));
    return seen.size();
}

// Goes left to right and compares words exactly, case included. A match keeps one copy and jumps
// past both, so a third copy is not compared with the first: "a b a b a b" becomes "a b a b".
std::vector<std::string_view> collapse_phrases(const std::vector<std::string_view>& words) {
    if (words.size() < kMinWordsForLoops) return words;
    std::vector<std::string_view> out;
    out.reserve(words.size());
    std::size_t p = 0;
    while (p < words.size()) {
        const std::size_t rem = words.size() - p;
        bool matched = false;
        if (rem >= kMinWordsForLoops) {
            // Shortest phrase first. Half of the remaining words is the upper bound because the
            // second copy must fit too: with 7 words left, n is 2 or 3.
            for (std::size_t n = 2; n <= std::min(rem / 2, kMaxPhrase); ++n) {
                if (std::equal(words.begin() + p, words.begin() + p + n, words.begin() + p + n)) {
                    out.insert(out.end(), words.begin() + p, words.begin() + p + n);
                    p += 2 * n;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) out.push_back(words[p++]);
    }
    return out;
}

}  // namespace

std::string clean_segment_text(std::string_view text) {
    if (text.empty()) return {};

    const std::string lower = lowercase(text);
    // One phrase anywhere drops the whole text, including the real words around it.
    const bool hallucinated = std::any_of(kHallucinations.begin(), kHallucinations.end(),
                                          [&](std::string_view p) { return contains_whole_phrase(lower, p); });
    if (hallucinated ||
        (text.size() > kMeaninglessMinBytes && distinct_chars(text) < kMeaninglessDistinct)) {
        text_log().debug("stt: dropped a meaningless chunk ({} chars)", text.size());
        return {};
    }

    auto words = split_words(text);
    // Leaves before any collapsing: "no no" stays as it is, while "no no no" becomes "no".
    if (words.size() < kMinWords) return std::string(text);

    // Merging runs of one word here is why collapse_phrases can start at two-word phrases.
    words.erase(std::unique(words.begin(), words.end()), words.end());
    words = collapse_phrases(words);

    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) joined.push_back(' ');
        joined.append(words[i]);
    }

    // Catches loops that survive the collapsing. "you know" said ten times shrinks from 20 words
    // to 10 with 2 distinct, a ratio of 0.8, and is dropped. Unlike the steps before, this count
    // ignores case.
    if (words.size() >= kMinWordsForLoops) {
        std::unordered_set<std::string> distinct;
        for (auto w : words) distinct.insert(lowercase(w));
        const float ratio = static_cast<float>(words.size() - distinct.size()) / static_cast<float>(words.size());
        if (ratio > kMaxRepetition) {
            text_log().debug("stt: dropped a repetition loop ({} chars)", joined.size());
            return {};
        }
    }
    return joined;
}

}  // namespace kesu
