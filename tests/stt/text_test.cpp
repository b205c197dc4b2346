#include <gtest/gtest.h>

#include <string>

#include "stt/text.h"

namespace kesu {
namespace {

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class CleanSegmentText : public ::testing::TestWithParam<Case> {};

TEST_P(CleanSegmentText, GivesExpectedText) {
    EXPECT_EQ(clean_segment_text(GetParam().input), GetParam().expected) << "input: [" << GetParam().input << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CleanSegmentText,
    ::testing::Values(
        Case{"empty", "", ""},
        // Hallucination phrases: any case, next to punctuation, anywhere.
        Case{"outro_capitals", "THANK YOU FOR WATCHING!", ""},
        Case{"outro_mid_text", "so that was it, Thank you for watching and bye", ""},
        Case{"thanks_outro", "thanks for watching", ""},
        Case{"subscribe", "please like and subscribe.", ""},
        Case{"bracketed_caption", "[Applause]", ""},
        Case{"paren_caption", "(laughter)", ""},
        Case{"music", "*music playing*", ""},
        Case{"filler_loop", "um um um", ""},
        Case{"filler_in_sentence", "well uh uh uh I think so", ""},
        Case{"ah_loop", "Ah ah ah.", ""},
        // Whole words only: real speech that contains a phrase inside a word stays.
        Case{"slaughter_kept", "the slaughter of the lambs", "the slaughter of the lambs"},
        Case{"plural_kept", "the applauses were loud", "the applauses were loud"},
        Case{"prefix_kept", "drum um um umbrella", "drum um umbrella"},
        Case{"double_space_filler_kept", "um  um  um", "um"},
        // Too few distinct characters.
        Case{"meaningless_11_bytes", "a a a a a a", ""},
        Case{"meaningless_10_bytes_passes", "a a a a aa", "a aa"},
        Case{"two_byte_chars", repeat("\xc3\xa4", 11), ""},
        // Fewer than three words: unchanged, spacing included.
        Case{"two_words_unchanged", "Hello  world", "Hello  world"},
        Case{"one_word_unchanged", "Hallo", "Hallo"},
        // Three or more words: single spaces; runs of a word collapse.
        Case{"spacing_normalised", "one  two\tthree", "one two three"},
        Case{"unicode_space_splits", "eins\xe2\x80\x83zwei\xc2\xa0" "drei", "eins zwei drei"},
        Case{"first_two_equal", "go go now", "go now"},
        // Repeated phrases: the first copy is kept.
        Case{"phrase_twice_then_tail", "we can go we can go right now", "we can go right now"},
        Case{"yes_no_kept", "yes no yes no yes no yes no yes no", "yes no yes no yes no"},
        Case{"four_copies_become_two", "a b a b a b a b c d e f g h", "a b a b c d e f g h"},
        // Case-sensitive collapsing, case-insensitive loop ratio.
        Case{"hey_loop_dropped", "Hey hey Hey hey Hey hey Hey hey", ""},
        Case{"german_upper_lower_loop", "\xc3\x9c" "BER \xc3\xbc" "ber \xc3\x9c" "ber \xc3\xbc" "BER", ""},
        Case{"ordinary_sentence", "Wir treffen uns morgen um zehn.", "Wir treffen uns morgen um zehn."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kesu
