// The pure pieces of session control: the segment payload, its store row,
// the consent rules and the start arguments' decoder.
#include <gtest/gtest.h>

#include "ipc/args.h"
#include "session/events.h"
#include "session/session.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

namespace kesu {
namespace {

// Comparing the dumped text also checks key order, escaping and the explicit null, which a
// comparison of parsed objects could miss. A plain nlohmann::json would sort the keys and put
// channel first.
TEST(TranscriptSegmentJson, SpeechAndGapSerialiseWithAllSevenKeysInOrder) {
    TranscriptSegment speech{"ovel-1700000000000-0", 120, 4500, "self", "say \"hi\"", SegmentKind::Speech, std::nullopt};
    EXPECT_EQ(to_json(speech).dump(),
              R"({"sessionId":"ovel-1700000000000-0","startMs":120,"endMs":4500,"channel":"self","text":"say \"hi\"",)"
              R"("kind":"speech","reason":null})");

    // A gap without words still carries its text key, as an empty string, and SttStalled is
    // spelled sttStalled.
    TranscriptSegment stalled{"s", 7000, 9000, "mixed", "", SegmentKind::Gap, GapReason::SttStalled};
    EXPECT_EQ(to_json(stalled).dump(),
              R"({"sessionId":"s","startMs":7000,"endMs":9000,"channel":"mixed","text":"","kind":"gap","reason":"sttStalled"})");

    // Unsigned digits only, even at the top of the range.
    TranscriptSegment big{"s", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
                          "remote", "x", SegmentKind::Gap, GapReason::SttFailed};
    // The value is 2^64 - 1. A signed conversion would print -1 and a double would lose the last
    // digits.
    EXPECT_EQ(to_json(big).dump(),
              R"({"sessionId":"s","startMs":18446744073709551615,"endMs":18446744073709551615,"channel":"remote",)"
              R"("text":"x","kind":"gap","reason":"sttFailed"})");
}

// Each case pairs a payload with the row it must give; an empty row means the payload is turned
// down. Times pass through unchanged in both kinds, for example 0 to 7000 for the stalled gap.
TEST(SegmentRowFromPayload, ChannelIsExactAndGapsAlwaysBecomeMixedEmptyRows) {
    struct Case {
        TranscriptSegment seg;
        std::optional<StoredSegment> row;
    };
    auto speech = [](std::string channel) {
        return TranscriptSegment{"s", 10, 20, std::move(channel), "words", SegmentKind::Speech, std::nullopt};
    };
    // Speech is accepted from self and remote only, compared exactly: "Self" fails on its capital
    // letter, and "mixed", though it is the channel of every gap row, is refused for speech.
    const std::vector<Case> cases = {
        {speech("self"), StoredSegment{"words", 10, 20, SegmentKind::Speech, SegmentChannel::Self, std::nullopt}},
        {speech("remote"), StoredSegment{"words", 10, 20, SegmentKind::Speech, SegmentChannel::Remote, std::nullopt}},
        {speech("mixed"), std::nullopt},
        {speech("Self"), std::nullopt},
        {speech(""), std::nullopt},
        // A gap's own text and channel are ignored.
        {TranscriptSegment{"s", 5, 6, "self", "junk", SegmentKind::Gap, GapReason::SttFailed},
         StoredSegment{"", 5, 6, SegmentKind::Gap, SegmentChannel::Mixed, GapReason::SttFailed}},
        {TranscriptSegment{"s", 0, 7000, "mixed", "", SegmentKind::Gap, GapReason::SttStalled},
         StoredSegment{"", 0, 7000, SegmentKind::Gap, SegmentChannel::Mixed, GapReason::SttStalled}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_json(c.seg).dump());
        auto row = segment_row_from_payload(c.seg);
        // Presence has to agree before anything is dereferenced. When both are empty the case is
        // done, and past the continue both hold a row.
        ASSERT_EQ(row.has_value(), c.row.has_value());
        if (!row) continue;
        EXPECT_EQ(row->text, c.row->text);
        EXPECT_EQ(row->start_ms, c.row->start_ms);
        EXPECT_EQ(row->end_ms, c.row->end_ms);
        EXPECT_EQ(row->kind, c.row->kind);
        EXPECT_EQ(row->channel, c.row->channel);
        EXPECT_EQ(row->gap_reason, c.row->gap_reason);
    }
}

// The rules run in a fixed order and the first one broken gives the message: version, announcement
// time, acknowledgement time, their order, too far ahead, too old. An empty version with both
// times at 0 is therefore reported as a version error.
TEST(CheckConsent, RulesInOrderWithTheirBoundaries) {
    // The clock is passed in as a value, so each limit can be hit to the millisecond without
    // depending on when the test runs.
    constexpr std::uint64_t now = 1'700'000'000'000;
    // Used for the saturation case. With the clock at max - 10, adding the allowed 120000 ms would
    // wrap to 119989 and make an acknowledgement at max look far in the future; held at max, the
    // limit accepts it.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string version;
        std::uint64_t shown, ack;
        std::uint64_t now;
        std::string error;  // empty: accepted
    };
    // The version is trimmed before it is compared, and the message quotes the trimmed form, but
    // case matters. A time of 0 counts as missing. Both limits are inclusive: 120000 ms ahead and
    // 600000 ms old pass, one millisecond more fails. Age is counted from the acknowledgement, so
    // an announcement shown 700000 ms ago is still accepted.
    const std::vector<Case> cases = {
        {"local-v1", now - 5000, now - 1000, now, ""},
        {"  local-v1\t", now - 5000, now - 1000, now, ""},
        {"", now - 5000, now - 1000, now, "consent rejected: announceVersion must not be empty"},
        {"   ", now - 5000, now - 1000, now, "consent rejected: announceVersion must not be empty"},
        {"", 0, 0, now, "consent rejected: announceVersion must not be empty"},
        {"LOCAL-V1", now - 5000, now - 1000, now, "consent rejected: unknown announceVersion 'LOCAL-V1'"},
        {" local-v2 ", now - 5000, now - 1000, now, "consent rejected: unknown announceVersion 'local-v2'"},
        {"local-v1", 0, 0, now, "consent rejected: announceShownAtMs is missing"},
        {"local-v1", now - 5000, 0, now, "consent rejected: acknowledgedAtMs is missing"},
        {"local-v1", now - 1000, now - 1001, now, "consent rejected: acknowledgement precedes the announcement"},
        {"local-v1", now - 1000, now - 1000, now, ""},
        {"local-v1", now, now + 120000, now, ""},
        {"local-v1", now, now + 120001, now, "consent rejected: acknowledgement is in the future"},
        {"local-v1", now - 700000, now - 600000, now, ""},
        {"local-v1", now - 700000, now - 600001, now,
         "consent rejected: acknowledgement is stale — show the announcement again"},
        // The future limit saturates instead of wrapping.
        {"local-v1", 1, max, max - 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version '" + c.version + "' shown " + std::to_string(c.shown) + " ack " + std::to_string(c.ack));
        auto r = check_consent(ConsentAck{c.version, c.shown, c.ack}, c.now);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            // Stops the test if the consent was accepted, because reading the error of a result
            // that holds a value is undefined.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// A fresh, valid object for each call, which the tests below then damage in one place. Its consent
// times of 10 and 20 are enough here, since decoding checks only shape and type and leaves the
// consent rules to check_consent.
nlohmann::json good_args() {
    return {{"microphone", nullptr},
            {"systemAudio", false},
            {"modelId", "tiny"},
            {"language", "de"},
            {"consent", {{"announceVersion", "local-v1"}, {"announceShownAtMs", 10}, {"acknowledgedAtMs", 20}}}};
}

TEST(DecodeStartArgs, AcceptsObjectsArraysAndIgnoresUnknownKeys) {
    auto a = decode_start_args(good_args());
    ASSERT_TRUE(a) << a.error();
    EXPECT_FALSE(a->microphone);
    EXPECT_FALSE(a->system_audio);
    EXPECT_EQ(a->model_id, "tiny");
    EXPECT_EQ(a->language, "de");
    EXPECT_EQ(a->consent.announce_version, "local-v1");
    EXPECT_EQ(a->consent.announce_shown_at_ms, 10u);
    EXPECT_EQ(a->consent.acknowledged_at_ms, 20u);

    // In an array the position stands for the key: microphone, systemAudio, modelId, language,
    // consent, and inside consent the version, the shown time and the acknowledged time. The
    // leading space in the version shows that the decoder does not trim.
    auto arr = decode_start_args(nlohmann::json::array(
        {"mic", true, "base", nullptr, nlohmann::json::array({" local-v1", 1, 2})}));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->microphone, "mic");
    EXPECT_TRUE(arr->system_audio);
    EXPECT_EQ(arr->model_id, "base");
    EXPECT_FALSE(arr->language);
    EXPECT_EQ(arr->consent.announce_version, " local-v1");  // kept as received

    // Unknown keys are tried at both levels. Leaving out microphone or language gives the same
    // empty value as an explicit null, so neither is a required key.
    auto extra = good_args();
    extra["somethingElse"] = 5;
    extra["consent"]["note"] = "x";
    extra.erase("microphone");
    extra.erase("language");
    auto e = decode_start_args(extra);
    ASSERT_TRUE(e) << e.error();
    EXPECT_FALSE(e->microphone);
    EXPECT_FALSE(e->language);
}

TEST(DecodeStartArgs, DecoderMessages) {
    // The second list is erased inside consent. A case must not remove consent and also name keys
    // in it, because indexing would put back a null, and erasing a key from a null throws.
    auto without = [](std::initializer_list<const char*> keys, std::initializer_list<const char*> consent_keys = {}) {
        auto j = good_args();
        for (auto k : keys) j.erase(k);
        for (auto k : consent_keys) j["consent"].erase(k);
        return j;
    };
    // Replaces a whole top-level value, consent included; with_consent below changes one field
    // within it.
    auto with = [](const char* key, nlohmann::json v) {
        auto j = good_args();
        j[key] = std::move(v);
        return j;
    };
    auto with_consent = [](const char* key, nlohmann::json v) {
        auto j = good_args();
        j["consent"][key] = std::move(v);
        return j;
    };
    struct Case {
        nlohmann::json value;
        std::string error;
    };
    // A negative integer is an invalid value, since its type fits but its range does not, while
    // 1.5 and "20" are invalid types: nothing is rounded or parsed from text. A null is refused
    // for the version, although microphone and language accept it. Messages about a field's type
    // give the expected type but not the key.
    const std::vector<Case> cases = {
        // The first missing required key, in declaration order.
        {without({"systemAudio", "modelId", "consent"}), "missing field `systemAudio`"},
        {without({"modelId", "consent"}), "missing field `modelId`"},
        {without({"consent"}), "missing field `consent`"},
        {without({}, {"announceVersion", "announceShownAtMs", "acknowledgedAtMs"}), "missing field `announceVersion`"},
        {without({}, {"announceShownAtMs", "acknowledgedAtMs"}), "missing field `announceShownAtMs`"},
        {without({}, {"acknowledgedAtMs"}), "missing field `acknowledgedAtMs`"},
        // Wrong types.
        {"x", "invalid type: string \"x\", expected struct StartSessionArgs"},
        {nullptr, "invalid type: null, expected struct StartSessionArgs"},
        {with("consent", 7), "invalid type: integer `7`, expected struct ConsentAck"},
        {with("systemAudio", "yes"), "invalid type: string \"yes\", expected a boolean"},
        {with("modelId", 3), "invalid type: integer `3`, expected a string"},
        {with("microphone", false), "invalid type: boolean `false`, expected a string"},
        {with_consent("announceVersion", nullptr), "invalid type: null, expected a string"},
        {with_consent("announceShownAtMs", 1.5), "invalid type: floating point `1.5`, expected u64"},
        {with_consent("acknowledgedAtMs", -5), "invalid value: integer `-5`, expected u64"},
        {with_consent("acknowledgedAtMs", "20"), "invalid type: string \"20\", expected u64"},
        // Arrays of the wrong length.
        {nlohmann::json::array({"mic", true}), "invalid length 2, expected struct StartSessionArgs with 5 elements"},
        {with("consent", nlohmann::json::array({"local-v1", 1})),
         "invalid length 2, expected struct ConsentAck with 3 elements"},
    };
    // The trace prints the input, which tells apart cases that expect similar messages.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto r = decode_start_args(c.value);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace kesu
