// Pure pieces of the tray: language parsing, the start-up language, the icon
// drawing and the menu texts.
#include "tray/tray.h"
#include "tray_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace kesu {
namespace {

using L = TrayLanguage;
using I = TrayIndicator;

// Checks the tray's platform-independent logic with tables of inputs and expected results, without
// a display or GTK. Language parsing comes first, then the choice of start language from locale
// variables, which a fixture saves and restores around the test. The icon tests probe single
// pixels and then whole-image counts and symmetry through a shared pixel reader. The menu tests
// build entries through a recording facility, which can also be told to fail on a given item.
TEST(TrayLanguageParse, Table) {
    struct Case {
        std::string text;
        std::optional<L> want;
    };
    // The rows fit one rule: trim, lower ASCII letters, then compare the first two bytes with "de"
    // and "en". "DE-at" becomes "de-at" and gives German, while "e n" starts with "e" and a space
    // and gives nothing.
    const Case cases[] = {
        {"  de  ", L::De},
        {"EN", L::En},
        {"d", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"deutsch", L::De},
        {"C.UTF-8", std::nullopt},
        {"de_DE.UTF-8", L::De},
        {"DE-at", L::De},
        {"en_US", L::En},
        {"C", std::nullopt},
        {"POSIX", std::nullopt},
        {"fr_FR", std::nullopt},
        {"\tde\n", L::De},
        // Unicode white space is trimmed too: no-break space, ideographic space
        {"\xC2\xA0" "de" "\xE3\x80\x80", L::De},
        // a lone letter after trimming is still one byte
        {"  e ", std::nullopt},
        // only ASCII letters are lowered; the check is on bytes
        {"\xC3\x89n", std::nullopt},
        {"dE", L::De},
        {"e n", std::nullopt},
    };
    // The brackets make leading and trailing white space visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(parse_tray_language(c.text), c.want) << "input: [" << c.text << "]";
}

// Sets the three locale variables for one case and restores them afterwards.
class TrayLocaleEnv : public ::testing::Test {
protected:
    // saved_ and the array passed to apply() are matched to these names by index, so all three
    // must keep the same order.
    static constexpr std::array<const char*, 3> kNames{"LC_ALL", "LC_MESSAGES", "LANG"};
    void SetUp() override {
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            const char* v = std::getenv(kNames[i]);
            // Copied into a string, because a later setenv may invalidate the pointer from getenv.
            // An unset variable is kept as nullopt, distinct from one set to an empty text.
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    // GoogleTest runs this even after a failed assertion in the test body, so the changed locale
    // does not leak into later tests.
    void TearDown() override { apply(saved_); }
    static void apply(const std::array<std::optional<std::string>, 3>& values) {
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            // An empty string is still a value and sets the variable to empty; only nullopt
            // removes it. The table below depends on that difference.
            if (values[i])
                setenv(kNames[i], values[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }

private:
    std::array<std::optional<std::string>, 3> saved_;
};

TEST_F(TrayLocaleEnv, StartLanguageTable) {
    using V = std::optional<std::string>;
    struct Case {
        const char* name;
        V lc_all, lc_messages, lang;
        L want;
    };
    // The first variable that is non-empty and valid UTF-8 decides, even if it names no known
    // language. With LC_ALL "C" and LANG "de_DE.UTF-8", LC_ALL decides, "C" does not parse, and
    // the result is English. With invalid bytes in LC_ALL the search goes on to LANG and gives
    // German.
    const Case cases[] = {
        {"empty LC_MESSAGES is skipped", std::nullopt, V(""), V("de_DE.UTF-8"), L::De},
        {"LC_ALL decides even when it does not parse", V("C"), std::nullopt, V("de_DE.UTF-8"), L::En},
        {"LC_ALL is trimmed by the parse", V("  de"), std::nullopt, std::nullopt, L::De},
        {"invalid UTF-8 in LC_ALL is skipped", V("\xFF\xFE" "de"), std::nullopt, V("de_DE.UTF-8"), L::De},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, L::En},
        {"blank LC_ALL is not empty, so it decides", V("  "), V("de_DE"), std::nullopt, L::En},
        {"LC_MESSAGES before LANG", std::nullopt, V("de_AT"), V("en_US.UTF-8"), L::De},
        {"German only when it parses as German", std::nullopt, std::nullopt, V("fr_FR.UTF-8"), L::En},
        {"all empty", V(""), V(""), V(""), L::En},
    };
    for (const auto& c : cases) {
        // Each row sets or removes all three variables, so nothing carries over from the row
        // before.
        apply({c.lc_all, c.lc_messages, c.lang});
        EXPECT_EQ(choose_start_language(), c.want) << c.name;
    }
}

// The channels are int so that streaming them prints numbers; unsigned char would print as
// characters.
struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

// Pixels are stored row by row, four bytes each: (15, 15) in a 32 pixel wide image starts at byte
// (15 * 32 + 15) * 4 = 1980. There is no bounds check, so x and y must lie inside the image.
Rgba pixel(const TrayImage& img, int x, int y) {
    const auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIconDrawing, PixelTable) {
    struct Case {
        I indicator;
        int x, y;
        Rgba want;
    };
    // Edge pixels keep the full colour and carry their coverage in alpha alone: at (4, 15)
    // Recording and NotRecording both have alpha 130, each in its own colour. NotRecording is
    // hollow, opaque at (5, 15) and empty at (15, 15).
    const Case cases[] = {
        {I::Recording, 15, 15, {225, 29, 72, 255}},   {I::Recording, 4, 15, {225, 29, 72, 130}},
        {I::Recording, 0, 0, {0, 0, 0, 0}},           {I::NotRecording, 15, 15, {0, 0, 0, 0}},
        {I::NotRecording, 7, 15, {0, 0, 0, 177}},     {I::NotRecording, 5, 15, {0, 0, 0, 255}},
        {I::NotRecording, 4, 15, {0, 0, 0, 130}},     {I::Finishing, 10, 15, {217, 119, 6, 230}},
        {I::Finishing, 11, 15, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto img = draw_tray_icon(c.indicator);
        ASSERT_EQ(img.width, 32u);
        ASSERT_EQ(img.height, 32u);
        // 32 * 32 pixels of four bytes make 4096. Asserted before pixel() indexes into the buffer.
        ASSERT_EQ(img.rgba.size(), 4096u);
        const auto got = pixel(img, c.x, c.y);
        EXPECT_EQ(got, c.want) << "indicator " << static_cast<int>(c.indicator) << " at (" << c.x << ", " << c.y
                               << "): got (" << got.r << ", " << got.g << ", " << got.b << ", " << got.a << ")";
    }
}

TEST(TrayIconDrawing, CoverageCountsAndSymmetry) {
    struct Case {
        I indicator;
        int visible, opaque;
        Rgba colour;
    };
    // The difference between the counts is the number of partly covered edge pixels, for Recording
    // 448 - 384 = 64. The alpha of the colour is 0 because the comparison below blanks it.
    const Case cases[] = {
        {I::NotRecording, 256, 136, {0, 0, 0, 0}},
        {I::Finishing, 380, 288, {217, 119, 6, 0}},
        {I::Recording, 448, 384, {225, 29, 72, 0}},
    };
    for (const auto& c : cases) {
        const auto img = draw_tray_icon(c.indicator);
        int visible = 0, opaque = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const auto p = pixel(img, x, y);
                if (p.a == 0) {
                    EXPECT_EQ(p, (Rgba{0, 0, 0, 0})) << "transparent pixels stay black at " << x << "," << y;
                    // Skipping the mirror checks here loses nothing: if a visible pixel's mirror
                    // image were transparent, the check made from the visible one would fail.
                    continue;
                }
                ++visible;
                if (p.a == 255) ++opaque;
                // Alpha varies along the edge, so it is zeroed and only the colour is compared.
                EXPECT_EQ((Rgba{p.r, p.g, p.b, 0}), c.colour) << x << "," << y;
                // centred: the four mirror images agree
                EXPECT_EQ(p, pixel(img, 31 - x, y));
                // Sides are 0 to 31, so (4, 15) is compared with (27, 15) and (4, 16). Done for
                // all visible pixels, the two checks cover the diagonal image as well.
                EXPECT_EQ(p, pixel(img, x, 31 - y));
            }
        }
        EXPECT_EQ(visible, c.visible) << "indicator " << static_cast<int>(c.indicator);
        EXPECT_EQ(opaque, c.opaque) << "indicator " << static_cast<int>(c.indicator);
    }
}

TEST(TrayTexts, TooltipsAndStatusLines) {
    struct Case {
        L lang;
        I indicator;
        std::string_view tooltip, status;
    };
    // Covers each pairing of the two languages and three indicators. Finishing must say "not
    // recording" in both texts, since audio is no longer captured while the transcript is
    // completed.
    const Case cases[] = {
        {L::En, I::NotRecording, "Kesu Meetings — not recording", "Not recording"},
        {L::En, I::Finishing, "Kesu Meetings — not recording, finishing the transcript",
         "Not recording — still transcribing this meeting"},
        {L::En, I::Recording, "Kesu Meetings — RECORDING", "RECORDING — audio is being captured"},
        {L::De, I::NotRecording, "Kesu Meetings — keine Aufnahme", "Keine Aufnahme"},
        {L::De, I::Finishing, "Kesu Meetings — keine Aufnahme, Transkript wird fertiggestellt",
         "Keine Aufnahme — Transkript wird noch fertiggestellt"},
        {L::De, I::Recording, "Kesu Meetings — AUFNAHME", "AUFNAHME — Audio wird aufgenommen"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_tooltip(c.lang, c.indicator), c.tooltip);
        EXPECT_EQ(tray_status_text(c.lang, c.indicator), c.status);
    }
    EXPECT_EQ(to_string(L::En), "En");
    EXPECT_EQ(to_string(L::De), "De");
}

TEST(TrayMenuBuild, FourEntriesAndObjectionOnlyWhileSessionDepicted) {
    test::RecordingTray facility;
    using K = TrayMenuEntry::Kind;
    for (auto lang : {L::En, L::De}) {
        for (auto indicator : {I::NotRecording, I::Finishing, I::Recording}) {
            auto menu = build_tray_menu(facility, indicator, lang);
            ASSERT_TRUE(menu) << menu.error().display();
            const bool de = lang == L::De;
            // The fields are kind, id, text and enabled, and the order of entries counts. The
            // status line is a disabled item, there to be read; the objection item stays in the
            // menu without a session but is greyed out.
            const TrayMenu want{{
                {K::Item, "ovel_tray_status", std::string(tray_status_text(lang, indicator)), false},
                {K::Separator, "", "", true},
                {K::Item, "ovel_tray_show", de ? "Kesu Meetings anzeigen" : "Show Kesu Meetings", true},
                {K::Item, "ovel_tray_object",
                 de ? "Einspruch — Sitzung beenden und Transkript verwerfen"
                    : "Object — end the session and discard the transcript",
                 indicator != I::NotRecording},
            }};
            EXPECT_EQ(*menu, want) << "lang " << to_string(lang) << " indicator " << static_cast<int>(indicator);
        }
    }
}

TEST(TrayMenuBuild, FirstFailingEntryIsTheError) {
    test::RecordingTray facility;
    // The status item and the separator come before this entry and succeed, so the error shows
    // that a failure midway yields no partial menu.
    facility.fail_item_id = "ovel_tray_show";
    auto menu = build_tray_menu(facility, I::Recording, L::En);
    ASSERT_FALSE(menu);
    EXPECT_EQ(menu.error().display(), "cannot make item ovel_tray_show");
}

TEST(TrayMenuPieces, DefaultValidation) {
    test::RecordingTray facility;
    EXPECT_FALSE(facility.new_item("", "text", true));
    // \xC3 opens a two-byte UTF-8 sequence that never ends, so the text is invalid and the item is
    // refused.
    EXPECT_FALSE(facility.new_item("id", "bad \xC3", true));
    // Making two items with the same id succeeds; the clash is found only when new_menu() puts
    // them together.
    auto a = facility.new_item("same", "A", true);
    auto b = facility.new_item("same", "B", true);
    ASSERT_TRUE(a && b);
    auto dup = facility.new_menu({*a, *b});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().display(), "duplicate menu item id `same`");
    auto sep1 = facility.new_separator();
    auto sep2 = facility.new_separator();
    ASSERT_TRUE(sep1 && sep2);
    EXPECT_TRUE(facility.new_menu({*sep1, *a, *sep2}));  // separators carry no id
}

}  // namespace
}  // namespace kesu
