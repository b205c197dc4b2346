/*
 * Checks how a single text field is sealed for storage and opened again. With a key, the stored
 * form is a format byte, a 24-byte nonce, then ciphertext and a 16-byte tag. The additional data
 * names the meeting and the field, plus the sequence number for a segment, and the same text must
 * be given to seal and to open. Without a key the stored form is the text itself. On both paths
 * opening also requires valid UTF-8, and failures are told apart by error kind.
 */
#include "store/seal.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

namespace kesu {
namespace {

class SealTest : public ::testing::Test {
protected:
    static StoreKey random_key() {
        std::array<std::uint8_t, StoreKey::kSize> raw{};
        randombytes_buf(raw.data(), raw.size());
        return StoreKey(std::span<const std::uint8_t, StoreKey::kSize>(raw));
    }
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
    StoreKey key = random_key();
};

// Views the characters without copying them, so the text passed in must outlive the returned span.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(SealTest, KeyedFormatAndRoundTrip) {
    // The last text holds a NUL byte, so its length is given explicitly; built from the bare
    // literal, the view would end after "a".
    for (std::string_view text : {std::string_view(""), std::string_view("Grüße aus Köln"),
                                  std::string_view("a\0b'; DROP TABLE meetings; --", 30)}) {
        auto aad = segment_text_aad("ovel-1-0", 3);
        auto sealed = seal_field(&key, kFieldText, aad, text);
        ASSERT_TRUE(sealed);
        // 41 is 1 format byte, 24 nonce bytes and 16 tag bytes, so the empty text seals to exactly
        // 41 bytes.
        EXPECT_EQ(sealed->size(), text.size() + 41);
        EXPECT_EQ((*sealed)[0], 1);
        auto opened = open_sealed_field(&key, kFieldText, aad, *sealed);
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_EQ(*opened, text);
    }
}

TEST_F(SealTest, FreshNoncePerSeal) {
    auto a = seal_field(&key, kFieldTitle, title_aad("m"), "same text");
    auto b = seal_field(&key, kFieldTitle, title_aad("m"), "same text");
    ASSERT_TRUE(a && b);
    // Bytes 1 to 24 are the nonce. Key, additional data and text are equal in both calls, so a
    // fresh nonce is what makes the ciphertexts differ; a repeated one would reveal equal titles.
    EXPECT_NE(std::vector(a->begin() + 1, a->begin() + 25), std::vector(b->begin() + 1, b->begin() + 25));
    EXPECT_NE(std::vector(a->begin() + 25, a->end()), std::vector(b->begin() + 25, b->end()));
}

TEST_F(SealTest, ValueMovedToAnotherPlaceDoesNotOpen) {
    auto sealed = seal_field(&key, kFieldText, segment_text_aad("ovel-1-0", 4), "what was said");
    ASSERT_TRUE(sealed);
    struct Case {
        const char* what;
        std::string aad;
    };
    for (const Case& c : {Case{"another seq", segment_text_aad("ovel-1-0", 5)},
                          Case{"another meeting", segment_text_aad("ovel-1-1", 4)},
                          Case{"another column", title_aad("ovel-1-0")}}) {
        // Key, field name and stored bytes stay the same, so the additional data alone causes the
        // failure. A value copied to another row or column therefore does not open there.
        auto opened = open_sealed_field(&key, kFieldText, c.aad, *sealed);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().kind, StoreError::Kind::Decrypt) << c.what;
        EXPECT_EQ(opened.error().display(),
                  "could not decrypt `text` (wrong key, tampered row, or a row-swapped ciphertext)");
    }
    // A wrong key gives the same error kind as a moved value, since authentication fails alike in
    // both cases.
    auto other = random_key();
    auto wrong = open_sealed_field(&other, kFieldText, segment_text_aad("ovel-1-0", 4), *sealed);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, StoreError::Kind::Decrypt);
}

TEST_F(SealTest, AnyFlippedBitFailsToOpen) {
    const auto aad = title_aad("ovel-9-9");
    auto sealed = seal_field(&key, kFieldTitle, aad, "Board meeting");
    ASSERT_TRUE(sealed);
    // every byte after the format byte: nonce, ciphertext and tag
    for (std::size_t i = 1; i < sealed->size(); ++i) {
        // Tries the lowest and the highest bit of each byte. The format byte is left out of the
        // loop because a change there is reported as Malformed and not as Decrypt.
        for (std::uint8_t bit : {0x01, 0x80}) {
            auto tampered = *sealed;
            tampered[i] ^= bit;
            auto opened = open_sealed_field(&key, kFieldTitle, aad, tampered);
            ASSERT_FALSE(opened) << "byte " << i;
            EXPECT_EQ(opened.error().kind, StoreError::Kind::Decrypt) << "byte " << i;
        }
    }
}

TEST_F(SealTest, MalformedStoredForms) {
    const auto aad = title_aad("m");
    auto sealed = seal_field(&key, kFieldTitle, aad, "");
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 41u);

    // One byte below the smallest possible sealed form, so it is rejected by its length and not by
    // the tag.
    std::vector<std::uint8_t> truncated(sealed->begin(), sealed->end() - 1);  // 40 bytes
    auto wrong_format = *sealed;
    wrong_format[0] = 2;
    auto longer_truncated = seal_field(&key, kFieldTitle, aad, "some longer title");
    ASSERT_TRUE(longer_truncated);
    // 17 characters seal to 58 bytes, and 57 remain. That is still above the 41-byte minimum, so
    // the length passes and the tag check has to catch the cut.
    longer_truncated->pop_back();

    struct Case {
        const char* what;
        std::vector<std::uint8_t> stored;
        StoreError::Kind kind;
    };
    for (const auto& c : {Case{"40 bytes", truncated, StoreError::Kind::Malformed},
                          Case{"format byte 2", wrong_format, StoreError::Kind::Malformed},
                          Case{"empty", {}, StoreError::Kind::Malformed},
                          Case{"tag cut short", *longer_truncated, StoreError::Kind::Decrypt}}) {
        auto opened = open_sealed_field(&key, kFieldTitle, aad, c.stored);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().kind, c.kind) << c.what;
    }
    auto opened = open_sealed_field(&key, kFieldTitle, aad, truncated);
    EXPECT_EQ(opened.error().display(), "stored value for `title` is malformed");
}

TEST_F(SealTest, KeyedPlaintextMustBeUtf8) {
    // C3 starts a two-byte sequence, but 28 is not a continuation byte. Sealing accepts such
    // bytes, and the check comes when the value is opened.
    const std::string_view latin1("\xC3\x28", 2);
    auto sealed = seal_field(&key, kFieldTitle, title_aad("m"), latin1);
    ASSERT_TRUE(sealed);
    auto opened = open_sealed_field(&key, kFieldTitle, title_aad("m"), *sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "decrypted `title` is not valid UTF-8");
}

TEST(SealWithoutKey, PlainBytes) {
    auto sealed = seal_field(nullptr, kFieldTitle, title_aad("m"), "Retro");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(std::string(sealed->begin(), sealed->end()), "Retro");
    auto opened = open_sealed_field(nullptr, kFieldTitle, title_aad("m"), bytes("Retro"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "Retro");

    // The UTF-8 check also runs without a key, and its message says "decrypted" although nothing
    // was decrypted.
    auto bad = open_sealed_field(nullptr, kFieldTitle, title_aad("m"), bytes("\xC3\x28"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, StoreError::Kind::NotUtf8);
    EXPECT_EQ(bad.error().display(), "decrypted `title` is not valid UTF-8");
}

TEST(Utf8, StrictDecoding) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    // F4 90 80 80 would be U+110000, one past the last code point, and a lone 80 is a continuation
    // byte with no lead. The single NUL is valid and needs its explicit length, or the view would
    // be empty.
    for (const auto& c : {Case{"plain ascii", true}, Case{"\xE2\x82\xAC", true}, Case{"\xF0\x9F\x8E\x99", true},
                          Case{std::string_view("\0", 1), true}, Case{"\xC0\xAF", false} /* overlong */,
                          Case{"\xED\xA0\x80", false} /* surrogate */, Case{"\xF4\x90\x80\x80", false},
                          Case{"\xE2\x82", false} /* cut short */, Case{"\x80", false}}) {
        EXPECT_EQ(is_valid_utf8(bytes(c.bytes)), c.valid) << testing::PrintToString(std::string(c.bytes));
    }
}

// These texts are pinned letter by letter because they are authenticated with every keyed value:
// after any change to them, values already stored would no longer open.
TEST(AdditionalData, Texts) {
    EXPECT_EQ(title_aad("ovel-1-0"), "v1|meeting:ovel-1-0|field:title");
    EXPECT_EQ(segment_text_aad("ovel-1-0", 12), "v1|meeting:ovel-1-0|seq:12|field:text");
    EXPECT_EQ(announce_version_aad("ovel-1-0"), "v1|meeting:ovel-1-0|field:announce_version");
}

}  // namespace
}  // namespace kesu
