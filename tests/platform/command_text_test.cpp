// Reading the page's command messages under the channel's limits.
#include "platform/command_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

using kesu::platform::kCommandIdScanBytes;
using kesu::platform::kMaxCommandMessageBytes;
using kesu::platform::kMaxCommandNesting;
using kesu::platform::read_command_text;
using kesu::platform::replace_lone_surrogates;
using nlohmann::json;

// These texts are compared in full. They have the limits written out as digits, while the cases
// below take their sizes from the constants, so the two have to be kept in step.
const std::string kTooLarge = "command message too large: the limit is 1048576 bytes";
const std::string kTooDeep = "command message nested too deeply: the limit is 64 levels";
const std::string kNotJson = "malformed command message: not valid JSON";

// nested(3) is [[[1]]]. The brackets balance, so the result is valid JSON and its depth is the one
// thing that can get it refused.
std::string nested(std::size_t levels, const std::string& inner = "1") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// {"id":1,"cmd":"c","pad":"xxx…"} of exactly `size` bytes
std::string padded(std::size_t size) {
    // The head has 25 characters and the tail 2, so a size of 100 gets 73 of padding. The size
    // must be at least 27, or the unsigned subtraction wraps round.
    std::string head = R"({"id":1,"cmd":"c","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

struct Case {
    // Becomes the end of the test's name, so it may hold letters, digits and underscores and must
    // be unique in the suite.
    const char* name;
    std::string text;
    // False when the text is just the start of a longer message. It is then refused as too large
    // however short it is.
    bool whole;
    // Has to be set in a row that is accepted, since the test reads it there without asking.
    std::optional<json> id;            // the id read, answered or not
    std::optional<std::string> fault;  // none: accepted
};

class ReadCommandText : public ::testing::TestWithParam<Case> {};

TEST_P(ReadCommandText, AcceptsOrRefusesWithTheIdItCouldRead) {
    const Case& c = GetParam();
    auto r = read_command_text(c.text, c.whole);
    if (!c.fault) {
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->id, *c.id);
        EXPECT_TRUE(r->message.is_object());
        return;
    }
    ASSERT_FALSE(r);
    // Compares the optionals, so a row without an id also checks that none was reported.
    EXPECT_EQ(r.error().id, c.id);
    EXPECT_EQ(r.error().text, *c.fault);  // answered to the page when the id was read, else logged
}

// The message's own object is the first level, so args hold 62 more.
const std::string kArgsAtLimit = R"({"id":2,"cmd":"c","args":{"v":)" + nested(kMaxCommandNesting - 2) + "}}";
// One level more: the message, args and 63 brackets make 65.
const std::string kArgsOverLimit = R"({"id":2,"cmd":"c","args":{"v":)" + nested(kMaxCommandNesting - 1) + "}}";

// Size is judged before depth: a million levels take over two million bytes and are reported as
// too large, while 500000 levels stay just under the byte limit and fail on depth. An id read
// before the JSON breaks is kept, as with 9garbage, which gives 9. One that comes after the break,
// or is itself cut short, is not. Fractions, objects and nested ids do not count as ids.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCommandText,
    ::testing::Values(
        Case{"plain", R"({"id":7,"cmd":"ovel_install_id","args":{}})", true, json(7), std::nullopt},
        Case{"text_id", R"({"cmd":"c","id":"a-1"})", true, json("a-1"), std::nullopt},
        Case{"nesting_at_limit", kArgsAtLimit, true, json(2), std::nullopt},
        Case{"nesting_over_limit", kArgsOverLimit, true, json(2), kTooDeep},
        // a scan that recursed per level would overflow the stack here
        Case{"depth_500000_id_first", R"({"id":3,"a":)" + nested(500'000) + "}", true, json(3), kTooDeep},
        Case{"depth_500000_id_last", R"({"a":)" + nested(500'000) + R"(,"id":"last"})", true, json("last"), kTooDeep},
        Case{"depth_1000000_over_size", R"({"id":4,"a":)" + nested(1'000'000) + "}", true, json(4), kTooLarge},
        Case{"size_at_limit", padded(kMaxCommandMessageBytes), true, json(1), std::nullopt},
        Case{"size_over_limit", padded(kMaxCommandMessageBytes + 1), true, json(1), kTooLarge},
        Case{"head_only", R"({"id":5,"cmd":"c","args":{"v":")", false, json(5), kTooLarge},
        Case{"too_large_id_past_head", R"({"pad":")" + std::string(kMaxCommandMessageBytes, 'x') + R"(","id":6})", true,
             std::nullopt, kTooLarge},
        Case{"not_json_after_id", R"({"id":8,"cmd":"ovel_install_id",,garbage)", true, json(8), kNotJson},
        Case{"not_json_number_id", R"({"id":9garbage)", true, json(9), kNotJson},
        Case{"id_cut_short", R"({"id":"hostile)", true, std::nullopt, kNotJson},
        Case{"not_json_at_all", "not json {", true, std::nullopt, kNotJson},
        Case{"fault_before_id", R"({"a":tru,"id":1})", true, std::nullopt, kNotJson},
        Case{"id_only_nested", R"({"a":{"id":1},"cmd":"c"})", true, std::nullopt, "no readable id"},
        Case{"id_fractional", R"({"id":1.5,"cmd":"c"})", true, std::nullopt, "no readable id"},
        Case{"id_an_object", R"({"id":{"n":1},"cmd":"c"})", true, std::nullopt, "no readable id"},
        Case{"top_level_array", R"([{"id":1}])", true, std::nullopt, "not an object"},
        Case{"lone_surrogate_in_cmd", R"({"id":10,"cmd":"ovel_nope\ud800"})", true, json(10), std::nullopt},
        Case{"lone_surrogate_in_key", R"({"id":11,"cmd":"c","args":{"a\udfff":" "}})", true, json(11), std::nullopt},
        Case{"lone_surrogate_in_text_id", R"({"id":"x\ud800","cmd":"c"})", true, json("x\xEF\xBF\xBD"),
             std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadCommandText, ReadsLoneSurrogatesAsReplacementCharacters) {
    // The raw string leaves the escapes as six characters each, so the reader under test has to
    // decode them and not the compiler.
    auto r = read_command_text(R"({"id":1,"cmd":"ovel_nope\ud800","args":{"k\udc00":"\ud83d\ude00|\ud800"}})");
    ASSERT_TRUE(r) << r.error().text;
    // The three bytes are U+FFFD, the replacement character, in UTF-8.
    EXPECT_EQ(r->message["cmd"], "ovel_nope\xEF\xBF\xBD");
    EXPECT_EQ(r->message["args"], json::parse("{\"k\xEF\xBF\xBD\":\"\xF0\x9F\x98\x80|\xEF\xBF\xBD\"}"));
}

struct Repair {
    const char* name;
    std::string in;
    std::string out;
};

class ReplaceLoneSurrogates : public ::testing::TestWithParam<Repair> {};

TEST_P(ReplaceLoneSurrogates, RewritesOnlyLoneSurrogateEscapesInsideStrings) {
    // Works on the JSON text before it is parsed, so a replaced escape is again an escape of six
    // characters and the length stays the same.
    EXPECT_EQ(replace_lone_surrogates(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceLoneSurrogates,
    ::testing::Values(Repair{"high", R"(["\ud800"])", R"(["\ufffd"])"},
                      Repair{"low", R"(["\uDC00x"])", R"(["\ufffdx"])"},
                      Repair{"pair_kept", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
                      Repair{"high_then_pair", R"(["\uD800\uD800\uDC00"])", R"(["\ufffd\uD800\uDC00"])"},
                      Repair{"low_then_high", R"(["\udc00\ud800"])", R"(["\ufffd\ufffd"])"},
                      Repair{"high_before_other_escape", R"(["\ud800\n"])", R"(["\ufffd\n"])"},
                      Repair{"escaped_backslash", R"(["\\ud800"])", R"(["\\ud800"])"},
                      Repair{"after_escaped_quote", R"(["a\"\ud800"])", R"(["a\"\ufffd"])"},
                      Repair{"outside_strings", R"({"a":1}\ud800)", R"({"a":1}\ud800)"},
                      Repair{"short_escape", R"(["\ud80"])", R"(["\ud80"])"},
                      Repair{"cut_at_end", R"(["\ud800)", R"(["\ufffd)"},
                      Repair{"backslash_at_end", "[\"\\", "[\"\\"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
