/*
 * Runs tables of raw bytes through the UTF-8 validity check, the lossy conversion and the Unicode
 * trim. Validity and conversion share one table, so each input shows both answers, and valid text
 * must come back unchanged.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace {

// Invalid input gets one U+FFFD per maximal subpart. E6 97 could begin a three-byte character, so
// the pair costs one mark; ED A0 80 can never be one, so each of its bytes costs its own.
TEST(Utf8, ValidityAndLossyReplacement) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"Grüße — 日本 🎙", true, "Grüße — 日本 🎙"},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"\xC0\xAF", false, fffd + fffd},                 // overlong '/'
        {"\xED\xA0\x80", false, fffd + fffd + fffd},      // surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE6\x97", false, fffd},                         // truncated: one maximal subpart
        {"\xE6\x97x", false, fffd + "x"},
        {"\xFF" "ok", false, fffd + "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kesu::is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(kesu::lossy_utf8(c.in), c.lossy) << c.in;
    }
}

}  // namespace

// Trimming works on whole code points and stops at the first that is no white space. In " \xff x "
// the outer blanks go, while the one behind the invalid byte stays.
TEST(TrimUnicodeSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    // Split literals keep a following b or d from joining the hex escape before it.
    struct {
        std::string in, out;
    } cases[] = {
        {"\xe3\x80\x80 Hello world\xc2\xa0\n", "Hello world"},
        {" \t ", ""},
        {"", ""},
        {"a\xe2\x80\x83" "b", "a\xe2\x80\x83" "b"},               // inside: kept
        {"\v\f\r\xc2\x85" "de\xe2\x80\x8a\xe2\x80\xaf", "de"},   // VT, FF, CR, NEL; hair and narrow no-break space
        {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},                 // zero-width space is no White_Space
        {" \xff x ", "\xff x"},                                   // an invalid byte ends the trim
    };
    for (const auto& c : cases) EXPECT_EQ(kesu::trim_unicode_space(c.in), c.out) << c.in;
}
