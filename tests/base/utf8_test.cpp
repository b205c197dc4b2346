#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace {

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
